// End-to-end tests of patching safely: a dry run, an expected count, a
// required match, a limit and a range, the option errors, and the journal
// with its undo.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/expected_text.h"
#include "harness/per_offset_model.h"
#include "harness/program_run.h"
#include "harness/target_files.h"

namespace mervane_test {
namespace {

constexpr std::int64_t kWindow = 16 * kMiB;

std::string wouldPatchAt(std::int64_t offset) {
  return "Would patch at " + std::to_string(offset) + " byte.";
}

// The console of a run of "job" on "t" from the opening lines on.
std::string console(const std::vector<std::string>& lines) {
  std::vector<std::string> all = {opening("job"), opening("t")};
  all.insert(all.end(), lines.begin(), lines.end());
  return bannerLines() + crlfLines(all);
}

// A target of `size` bytes of 'x' with `match` at each of `offsets`.
std::string withMatchesAt(std::int64_t size, const std::string& match,
                          const std::vector<std::int64_t>& offsets) {
  std::string bytes(static_cast<std::size_t>(size), 'x');
  for (std::int64_t at : offsets)
    bytes.replace(static_cast<std::size_t>(at), match.size(), match);
  return bytes;
}

// --- Options against the per-offset model -------------------------------

struct OptionCase {
  const char* what = "";
  std::vector<std::string> options = {};
  std::string target = "", find = "", replace = "";
  // What the model patches: matches wholly in [from, to), up to `limit`.
  std::size_t from = 0, to = SIZE_MAX, limit = SIZE_MAX;
  bool dry_run = false;
  std::string last_line = "Done!";
  int status = 0;
  bool writes = true;  // false where the run must leave the target as it is
};

std::vector<OptionCase> optionCases() {
  // Each replacement makes the next match: a dry run must see them all.
  const std::string cascade = "xabbbbbx";
  // Matches across the edge of the first window, at its first byte, and at
  // the file's last bytes.
  const std::int64_t size = kWindow + 64;
  const std::string edges =
      withMatchesAt(size, "abcd", {kWindow - 2, kWindow, size - 4});
  const std::string e = std::to_string(kWindow);
  const std::string hex_window = [] {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx",
                  static_cast<unsigned long long>(kWindow));
    return std::string(hex);
  }();
  const auto at = [](std::int64_t offset) {
    return static_cast<std::size_t>(offset);
  };
  const OptionCase ab = {.target = cascade, .find = "ab", .replace = "ba"};
  const OptionCase none = {.target = cascade, .find = "zz", .replace = "yy"};
  const OptionCase abcd = {.target = edges, .find = "abcd", .replace = "ABCD"};
  // Each case: its name, its options, and what differs from its base.
  const auto with = [](OptionCase base, const char* what,
                       std::vector<std::string> options, auto change) {
    base.what = what;
    base.options = std::move(options);
    change(base);
    return base;
  };
  const auto same = [](OptionCase&) {};
  return {
      with(ab, "dry run of a cascade", {"--dry-run"},
           [](OptionCase& c) { c.dry_run = true; }),
      with(ab, "a run of the same cascade", {}, same),
      with(ab, "dry run limited", {"--dry-run", "--max", "2"},
           [](OptionCase& c) { c.limit = 2, c.dry_run = true; }),
      with(ab, "max", {"--max", "2"}, [](OptionCase& c) { c.limit = 2; }),
      with(ab, "max 0", {"--max", "0"}, [](OptionCase& c) { c.limit = 0; }),
      with(ab, "from a match's first byte", {"--from", "2"},
           [](OptionCase& c) { c.from = 2; }),
      with(ab, "from past it, in hex", {"--from", "0x3"},
           [](OptionCase& c) { c.from = 3; }),
      with(ab, "to a match's last byte", {"--to", "3"},
           [](OptionCase& c) { c.to = 3; }),
      with(ab, "to inside it", {"--to", "2"}, [](OptionCase& c) { c.to = 2; }),
      with(ab, "from equal to to", {"--from", "3", "--to", "3"},
           [](OptionCase& c) { c.from = 3, c.to = 3; }),
      with(ab, "expect met", {"--expect", "5"}, same),
      with(ab, "expect met within a range",
           {"--from", "1", "--max", "2", "--expect", "2"},
           [](OptionCase& c) { c.from = 1, c.limit = 2; }),
      with(ab, "expect unmet", {"--expect", "4"},
           [](OptionCase& c) {
             c.limit = 0, c.status = 2, c.writes = false;
             c.last_line = "Expected 4 replacements, found 5!";
           }),
      with(ab, "expect unmet in a dry run", {"--dry-run", "--expect", "9"},
           [](OptionCase& c) {
             c.dry_run = true, c.status = 2;
             c.last_line = "Expected 9 replacements, found 5!";
           }),
      with(ab, "must match, matched", {"--must-match"}, same),
      // Standard error is no terminal here: nothing shows.
      with(ab, "progress", {"--progress", "--expect", "5"}, same),
      with(none, "must match, none", {"--must-match"},
           [](OptionCase& c) {
             c.status = 2, c.last_line = "Nothing to patch!";
           }),
      with(ab, "must match, none in the range", {"--must-match", "--to", "2"},
           [](OptionCase& c) {
             c.to = 2, c.status = 2, c.last_line = "Nothing to patch!";
           }),
      with(none, "must match in a dry run", {"--dry-run", "--must-match"},
           [](OptionCase& c) {
             c.dry_run = true, c.status = 2, c.last_line = "Nothing to patch!";
           }),
      with(abcd, "window edges", {"--from", std::to_string(kWindow - 2)},
           [&](OptionCase& c) { c.from = at(kWindow - 2); }),
      with(
          abcd, "window edges, cut",
          {"--from", std::to_string(kWindow - 1), "--to", e},
          [&](OptionCase& c) { c.from = at(kWindow - 1), c.to = at(kWindow); }),
      with(abcd, "window edges, to the file's end",
           {"--dry-run", "--from", hex_window, "--to", std::to_string(size)},
           [&](OptionCase& c) {
             c.from = at(kWindow), c.to = at(size), c.dry_run = true;
           }),
  };
}

TEST(SafePatch, OptionsAgreeWithThePerOffsetModel) {
  ProgramDir dir;
  for (const OptionCase& c : optionCases()) {
    SCOPED_TRACE(c.what);
    dir.write("job", "t\n" + c.find + "\n" + c.replace + "\n");
    dir.write("t", c.target);
    std::vector<std::string> args = c.options;
    args.push_back("job");
    const RunResult r = dir.run(args);
    const PerOffsetResult model =
        perOffsetPatch(c.target, c.find, c.replace, c.limit, c.from, c.to);
    std::vector<std::string> lines;
    for (std::int64_t offset : model.offsets)
      lines.push_back(c.dry_run ? wouldPatchAt(offset) : patchedAt(offset));
    lines.push_back(c.last_line);
    EXPECT_EQ(console(lines), r.out);
    EXPECT_EQ(console(lines), dir.log());
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.status, r.status);
    const std::string want = c.dry_run || !c.writes ? c.target : model.bytes;
    EXPECT_EQ("", firstDifference(want, dir.read("t")));
  }
}

// A refused command line says why in one line naming the option, before
// anything is opened: no banner, no run log, the target as it was.
TEST(SafePatch, OptionErrorsAreRefusalsBeforeAnythingIsOpened) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--max"}, "Option --max needs a value!"},
      {{"--max", "two", "job"}, "Option --max needs a number!"},
      {{"--expect", "-1", "job"}, "Option --expect needs a number!"},
      {{"--from", "0x", "job"}, "Option --from needs a number!"},
      {{"--to", "12ab", "job"}, "Option --to needs a number!"},
      {{"--to", "99999999999999999999", "job"}, "Option --to needs a number!"},
      {{"--from", "5", "--to", "4", "job"}, "Option --from is after --to!"},
      {{"--journal", "a", "--journal", "b", "job"},
       "Option --journal is given twice!"},
      {{"--max", "1", "--max", "2", "job"}, "Option --max is given twice!"},
      {{"--journal", "", "job"}, "Option --journal needs a file name!"},
      {{"--dry-run", "--journal", "j", "job"},
       "Option --journal does not go with --dry-run!"},
      {{"--undo", "j", "--max", "1"}, "Option --undo goes alone!"},
      {{"--max", "1", "--undo", "j"}, "Option --undo goes alone!"},
      {{"--undo", "j", "job"}, "Option --undo goes alone!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProgramDir dir;
    dir.write("job", "t\nab\nba\n");
    dir.write("t", "ab");
    dir.write("j", "not a journal");
    const RunResult r = dir.run(c.args);
    EXPECT_EQ(c.line + "\r\n", r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", readFile(dir.at(systemFacts().log_name)));
    EXPECT_EQ("ab", dir.read("t"));
    EXPECT_EQ("not a journal", dir.read("j"));
  }
}

// A dry run reads as a run reads: through a mapping, for reading alone,
// where the first piece's page faults are few, and the rest of the window
// in copies where they are many.
TEST(SafePatch, DryRunReadsAsARunReads) {
  if (systemFacts().windows)
    GTEST_SKIP() << "Linux only: strace sees wine's calls, not the program's";
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  MERVANE_SKIP_WHERE_NO_PRELOAD_REACHES();
  for (ForcedRead read : {ForcedRead::kMapped, ForcedRead::kCopied}) {
    SCOPED_TRACE(read == ForcedRead::kMapped ? "faults few" : "faults many");
    ProgramDir dir;
    dir.write("t", abEvery64(kMiB, kMiB));
    dir.write("job", "t\nab\nba\n");
    RunSetup traced;
    traced.forced_read = read;
    traced.wrapper = {"strace", "-qq",
                      "-e",     "trace=openat,mmap,pread64",
                      "-o",     dir.at("trace.txt")};
    const RunResult r = dir.run({"--dry-run", "job"}, traced);
    ASSERT_EQ(0, r.status);
    std::string target_fd = "none";
    bool mapped_to_read = false, copied = false, mapped_to_write = false;
    std::istringstream trace(dir.read("trace.txt"));
    for (std::string call; std::getline(trace, call);) {
      if (call.starts_with("openat(") &&
          call.find("\"t\"") != std::string::npos)
        target_fd = call.substr(call.rfind("= ") + 2);
      if (call.starts_with("mmap(") &&
          call.find(", " + target_fd + ", ") != std::string::npos) {
        mapped_to_read |=
            call.find("PROT_READ, MAP_SHARED") != std::string::npos;
        mapped_to_write |= call.find("PROT_WRITE") != std::string::npos;
      }
      copied |= call.starts_with("pread64(" + target_fd + ",");
    }
    EXPECT_TRUE(mapped_to_read) << dir.read("trace.txt");
    EXPECT_FALSE(mapped_to_write);
    EXPECT_EQ(read == ForcedRead::kCopied, copied) << dir.read("trace.txt");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 9 + kMiB / 64 + 1);
    EXPECT_EQ("", firstDifference(abEvery64(kMiB, kMiB), dir.read("t")));
  }
}

// A target cut short under a dry run ends it with "Read past end of file",
// after the lines of the offsets before the cut alone: the fault in its
// mapping is caught.
TEST(SafePatch, DryRunOfATargetCutUnderItEndsOnAReport) {
  if (systemFacts().windows)
    GTEST_SKIP() << "Windows refuses to cut a file that is mapped";
  ProgramDir dir;
  const std::string original = abEvery64(8 * kMiB, 8 * kMiB);
  dir.write("t", original);
  dir.write("job", "t\nab\nba\n");
  RunSetup piped;
  piped.console = Console::kPipe;
  RunningProgram running = dir.start({"--dry-run", "job"}, piped);
  // The console's pipe fills long before the cut, and holds the run there.
  ASSERT_TRUE(running.waitForOutput(wouldPatchAt(64 * 10 + 10)));
  constexpr std::int64_t kCut = kMiB;
  ASSERT_EQ(0, ::truncate(dir.at("t").c_str(), kCut));
  const RunResult r = running.wait();
  EXPECT_EQ(217, r.status);
  EXPECT_TRUE(
      r.out.ends_with(failureReport("00030004", "Read past end of file")))
      << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 300));
  const std::vector<std::string> lines = splitLines(r.out);
  std::int64_t last = -1;
  for (const std::string& line : lines)
    if (line.starts_with("Would patch at ")) last = std::stoll(line.substr(15));
  EXPECT_GT(last, 64 * 10);
  EXPECT_LT(last, kCut);
  EXPECT_EQ(original.substr(0, kCut), dir.read("t"));
}

// In a terminal, the progress line shows on standard error while the run
// lasts and is erased before each line and at the end; the run log has
// none of it.
TEST(SafePatch, ProgressShowsOnATerminalAlone) {
  if (systemFacts().windows || underEmulator())
    GTEST_SKIP() << "script(1) gives a terminal to a native program alone";
  if (std::system("script --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no script(1)";
  ProgramDir dir;
  // Long enough a run, with its lines, for several draws.
  std::string target;
  for (int i = 0; i < 400000; ++i) target += "ab";
  dir.write("t", target);
  dir.write("job", "t\nab\nab\n");
  const std::string command = "cd '" + dir.path() + "' && script -qfec './" +
                              systemFacts().exe_name +
                              " --progress job' /dev/null > terminal.txt";
  ASSERT_EQ(0, std::system(command.c_str()));
  const std::string seen = dir.read("terminal.txt");
  const std::size_t first = seen.find(" MiB searched, ");
  ASSERT_NE(std::string::npos, first) << seen.substr(0, 2000);
  EXPECT_EQ('\r', seen[seen.rfind('\r', first)]);
  // Each draw is erased before the next line: spaces between two carriage
  // returns, then the line.
  const std::size_t done = seen.rfind("Done!\r");
  ASSERT_NE(std::string::npos, done);
  EXPECT_LT(seen.rfind(" MiB searched, "), done);
  const std::size_t erased = seen.rfind("\r", done - 2);
  EXPECT_EQ(std::string::npos,
            seen.substr(erased + 1, done - erased - 2).find_first_not_of(' '))
      << seen.substr(erased, done - erased);
  EXPECT_EQ(std::string::npos, dir.log().find("searched"));
  EXPECT_TRUE(dir.log().ends_with("Done!\r\n"));
}

// --- Journal and undo ----------------------------------------------------

// Cascades across a few of the walk's blocks: "ab" -> "ba" moves each 'a'
// right over a run of 'b's, one replacement per byte.
std::string cascadingTarget(std::size_t size = 300000) {
  std::mt19937 rng(34);
  std::string bytes;
  while (bytes.size() < size)
    bytes += std::string(1 + rng() % 3, 'a') + std::string(rng() % 40, 'b') +
             (rng() % 5 == 0 ? "x" : "");
  return bytes;
}

std::string undoConsole(const std::vector<std::string>& lines) {
  std::vector<std::string> all = {opening("journal"), opening("t")};
  all.insert(all.end(), lines.begin(), lines.end());
  return bannerLines() + crlfLines(all);
}

std::string restoredAt(std::int64_t offset) {
  return "Restored at " + std::to_string(offset) + " byte.";
}

TEST(Journal, UndoRestoresACascadingRunExactly) {
  ProgramDir dir;
  const std::string original = cascadingTarget();
  dir.write("job", "t\nab\nba\n");
  dir.write("t", original);
  const PerOffsetResult model = perOffsetPatch(original, "ab", "ba");
  ASSERT_GT(model.offsets.size(), 10000u);

  const RunResult run = dir.run({"--journal", "journal", "job"});
  EXPECT_EQ(0, run.status) << run.out.substr(run.out.size() - 200);
  EXPECT_EQ("", firstDifference(model.bytes, dir.read("t")));

  const RunResult undo = dir.run({"--undo", "journal"});
  std::vector<std::string> lines;
  for (auto at = model.offsets.rbegin(); at != model.offsets.rend(); ++at)
    lines.push_back(restoredAt(*at));
  lines.push_back("Done!");
  EXPECT_EQ("", firstDifference(undoConsole(lines), undo.out));
  EXPECT_EQ(0, undo.status);
  EXPECT_EQ("", firstDifference(original, dir.read("t")));

  // Undone again: none of the replacements is in the file, and none is
  // taken for a change since.
  const RunResult again = dir.run({"--undo", "journal"});
  lines.clear();
  for (auto at = model.offsets.rbegin(); at != model.offsets.rend(); ++at)
    lines.push_back("Not patched at " + std::to_string(*at) + " byte.");
  lines.push_back("Done!");
  EXPECT_EQ("", firstDifference(undoConsole(lines), again.out));
  EXPECT_EQ("", firstDifference(original, dir.read("t")));
}

// A wildcard of the replace string leaves the byte there as it is: the
// journal takes what each replacement wrote from the bytes before it, so
// the undo of a cascade of such replacements is exact too.
TEST(Journal, UndoRestoresARunWithWildcards) {
  ProgramDir dir;
  std::mt19937 rng(3);
  std::string original;
  for (int i = 0; i < 100000; ++i) original += "ab"[rng() % 2];
  dir.write("job", "t\n61 ?? 62\n?? 61 61\n");
  dir.write("t", original);
  const PerOffsetResult model =
      perOffsetPatch(original, wildcardString("a?b"), wildcardString("?aa"));
  ASSERT_GT(model.offsets.size(), 1000u);
  ASSERT_EQ(0, dir.run({"--hex", "--journal", "journal", "job"}).status);
  ASSERT_EQ("", firstDifference(model.bytes, dir.read("t")));
  const RunResult undo = dir.run({"--undo", "journal"});
  EXPECT_EQ(0, undo.status);
  EXPECT_EQ(model.offsets.size() + 1, splitLines(undo.out).size() - 9);
  EXPECT_EQ(std::string::npos, undo.out.find("Skipped")) << undo.out;
  EXPECT_EQ("", firstDifference(original, dir.read("t")));
}

// Where the file was changed after the run, the undo leaves the change and
// says so; a replacement the run never made is left as it is.
TEST(Journal, ChangedOffsetsAreSkippedAndReported) {
  ProgramDir dir;
  dir.write("job", "t\nabc\nXYZ\n");
  dir.write("t", "abc-abc-abc-abc");
  ASSERT_EQ(0, dir.run({"--journal", "journal", "--max", "3", "job"}).status);
  ASSERT_EQ("XYZ-XYZ-XYZ-abc", dir.read("t"));
  // One replacement changed since, by a byte.
  std::string changed = dir.read("t");
  changed[5] = 'q';
  dir.write("t", changed);

  const RunResult undo = dir.run({"--undo", "journal"});
  EXPECT_EQ(undoConsole({restoredAt(8), "Skipped at 4 byte: changed since.",
                         restoredAt(0), "Done!"}),
            undo.out);
  EXPECT_EQ(0, undo.status);
  EXPECT_EQ("abc-XqZ-abc-abc", dir.read("t"));
}

// A run that patched nothing leaves a journal of no entries, which an undo
// takes as whole: also where the target is shorter than the find string.
TEST(Journal, AJournalOfNoReplacementIsUndoneAsWhole) {
  for (const std::string target : {"xyz", "xyz-xyz-xyz"}) {
    SCOPED_TRACE(target);
    ProgramDir dir;
    dir.write("job", "t\nzzzz\nyyyy\n");
    dir.write("t", target);
    ASSERT_EQ(0, dir.run({"--journal", "journal", "job"}).status);
    const RunResult undo = dir.run({"--undo", "journal"});
    EXPECT_EQ(undoConsole({"Done!"}), undo.out);
    EXPECT_EQ(0, undo.status);
    EXPECT_EQ(target, dir.read("t"));
  }
}

// A journal is a new file, never one that exists or a link; one that is
// not whole, or is for another file, is refused with nothing written.
TEST(Journal, RefusedJournalsWriteNothing) {
  ProgramDir dir;
  dir.write("job", "t\nab\nba\n");
  dir.write("t", "abab");

  dir.write("journal", "mine");
  RunResult r = dir.run({"--journal", "journal", "job"});
  EXPECT_EQ(console({"Journal already exists!"}), r.out);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("mine", dir.read("journal"));
  EXPECT_EQ("abab", dir.read("t"));

  if (!systemFacts().windows) {
    // A link to where nothing is yet: following it would make that file.
    ASSERT_EQ(0,
              ::symlink(dir.at("elsewhere").c_str(), dir.at("link").c_str()));
    r = dir.run({"--journal", "link", "job"});
    EXPECT_EQ(console({"Journal already exists!"}), r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(-1, ::access(dir.at("elsewhere").c_str(), F_OK));
    EXPECT_EQ("abab", dir.read("t"));
  }

  ASSERT_EQ(0, dir.run({"--journal", "good", "job"}).status);
  ASSERT_EQ("baba", dir.read("t"));
  const std::string good = dir.read("good");
  struct Case {
    const char* what;
    std::string journal;
    std::string line;
  };
  const Case cases[] = {
      {"empty", "", "Not a Mervane journal!"},
      {"another file's", "MRVJRN", "Not a Mervane journal!"},
      {"another tag", "MRVJRNL2" + good.substr(8), "Not a Mervane journal!"},
      {"cut in its header", good.substr(0, 20), "Journal is cut short!"},
      {"cut in its strings", good.substr(0, 30), "Journal is cut short!"},
      {"cut in an entry", good.substr(0, good.size() - 1),
       "Journal is cut short!"},
      {"cut at an entry", good.substr(0, good.size() - 10),
       "Journal is cut short!"},
      {"its count never written",
       good.substr(0, 16) + std::string(8, '\xff') + good.substr(24),
       "Journal is cut short!"},
      {"with a byte too many", good + "x", "Journal is damaged!"},
      {"with its entries out of order",
       good.substr(0, good.size() - 20) + good.substr(good.size() - 10) +
           good.substr(good.size() - 20, 10),
       "Journal is damaged!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("journal", c.journal);
    // As the program makes one: for the user alone, whatever the umask.
    ::chmod(dir.at("journal").c_str(), 0600);
    r = dir.run({"--undo", "journal"});
    EXPECT_EQ(bannerLines() + crlfLines({opening("journal"), c.line}), r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("baba", dir.read("t"));
  }

  dir.write("journal", good);
  ::chmod(dir.at("journal").c_str(), 0600);
  dir.write("t", "babax");
  r = dir.run({"--undo", "journal"});
  EXPECT_EQ(undoConsole({"Journal is for a file of another size!"}), r.out);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("babax", dir.read("t"));

  // A journal another user may have written could name any of this user's
  // files: refused, whether others may write it or another user owns it.
  if (!systemFacts().windows) {
    dir.write("t", "baba");
    ::chmod(dir.at("journal").c_str(), 0620);
    r = dir.run({"--undo", "journal"});
    EXPECT_EQ(bannerLines() + crlfLines({opening("journal"),
                                         "Journal is not yours alone!"}),
              r.out);
    EXPECT_EQ(1, r.status);
    ::chmod(dir.at("journal").c_str(), 0600);
    if (::geteuid() == 0) {
      ASSERT_EQ(0, ::chown(dir.at("journal").c_str(), 65534, 65534));
      r = dir.run({"--undo", "journal"});
      EXPECT_EQ(bannerLines() + crlfLines({opening("journal"),
                                           "Journal is not yours alone!"}),
                r.out);
      EXPECT_EQ(1, r.status);
    } else {
      std::printf("not root: a journal of another owner is not tried\n");
    }
    EXPECT_EQ("baba", dir.read("t"));
  }
}

// The journal is on the storage, its folder's entry too, before the
// target's first write; and written in blocks, not a call per entry.
TEST(Journal, IsFlushedBeforeTheTargetsFirstWrite) {
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  ProgramDir dir;
  std::string original;
  for (int i = 0; i < 20000; ++i) original += "abx";
  dir.write("job", "t\nab\nba\n");
  dir.write("t", original);
  RunSetup traced;
  traced.wrapper = {"strace", "-qq",
                    "-e",     "trace=openat,write,pwrite64,fdatasync,fsync",
                    "-o",     dir.at("trace.txt")};
  ASSERT_EQ(0, dir.run({"--journal", "journal", "job"}, traced).status);
  std::vector<std::string> calls;
  std::istringstream trace(dir.read("trace.txt"));
  for (std::string call; std::getline(trace, call);) calls.push_back(call);
  const auto fdOpened = [&](const std::string& name) {
    for (const std::string& call : calls)
      if (call.starts_with("openat(") &&
          call.find("\"" + name + "\"") != std::string::npos)
        return call.substr(call.rfind("= ") + 2);
    return std::string("none");
  };
  const std::string journal = fdOpened("journal"), target = fdOpened("t");
  std::size_t journal_writes = 0, journal_synced = SIZE_MAX,
              folder_synced = SIZE_MAX, first_target_write = SIZE_MAX;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& call = calls[i];
    if (call.starts_with("write(" + journal + ",") ||
        call.starts_with("pwrite64(" + journal + ","))
      ++journal_writes;
    if (call.starts_with("fdatasync(" + journal + ")")) journal_synced = i;
    if (call.starts_with("fsync(")) folder_synced = i;
    if (call.starts_with("pwrite64(" + target + ",") &&
        first_target_write == SIZE_MAX)
      first_target_write = i;
  }
  ASSERT_NE(SIZE_MAX, first_target_write) << dir.read("trace.txt");
  EXPECT_LT(journal_synced, first_target_write);
  EXPECT_LT(folder_synced, first_target_write);
  EXPECT_LT(journal_synced, folder_synced);
  // 200 KB of entries: a block, and the count at the end.
  EXPECT_LE(journal_writes, 3u);
}

// Every call that makes the journal, failed in turn, ends the run with the
// journal's report before the target's first write.
TEST(Journal, EveryFailedJournalCallEndsTheRunBeforeAnyPatch) {
  if (systemFacts().windows)
    GTEST_SKIP() << "Linux only: under wine, strace would fail wine's calls";
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  ProgramDir dir;
  const std::string original = "abxabxabx";
  dir.write("job", "t\nab\nba\n");
  dir.write("t", original);
  RunSetup traced;
  traced.wrapper = {"strace", "-qq", "-o", dir.at("trace.txt")};
  ASSERT_EQ(0, dir.run({"--journal", "journal", "job"}, traced).status);
  // The calls from the journal's creation to the folder's flush, each as
  // its name and its count among the calls of that name.
  std::istringstream trace(dir.read("trace.txt"));
  std::map<std::string, int> seen;
  std::vector<std::pair<std::string, int>> journal_calls;
  bool in_journal = false;
  for (std::string line; std::getline(trace, line);) {
    const std::string name = line.substr(0, line.find('('));
    const int nth = ++seen[name];
    if (name == "openat" && line.find("\"journal\"") != std::string::npos)
      in_journal = true;
    if (!in_journal) continue;
    if (name == "openat" || name == "write" || name == "pwrite64" ||
        name == "fdatasync" || name == "fsync" || name == "close")
      journal_calls.push_back({name, nth});
    if (name == "fsync") break;
  }
  ASSERT_GE(journal_calls.size(), 7u) << dir.read("trace.txt");
  for (const auto& [name, nth] : journal_calls) {
    SCOPED_TRACE(name + " #" + std::to_string(nth));
    ::unlink(dir.at("journal").c_str());
    dir.write("t", original);
    RunSetup injected;
    injected.wrapper = {
        "strace", "-qq",
        "-o",     "/dev/null",
        "-e",     "trace=" + name,
        "-e",     "inject=" + name + ":error=EIO:when=" + std::to_string(nth)};
    const RunResult r = dir.run({"--journal", "journal", "job"}, injected);
    EXPECT_EQ(217, r.status) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("An unhandled exception occurred at $0004000"))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Patched at")) << r.out;
    EXPECT_EQ(original, dir.read("t"));
  }
}

// A journal that cannot be written whole ends the run before the target's
// first write, with the journal's own code: the target is as it was, and
// the journal, its count never written, is refused.
TEST(Journal, AJournalThatCannotBeWrittenEndsTheRunBeforeAnyPatch) {
  if (systemFacts().windows)
    GTEST_SKIP() << "a file size limit ends wine itself, by SIGXFSZ";
  ProgramDir dir;
  std::string original;
  for (int i = 0; i < 20000; ++i) original += "abx";
  dir.write("job", "t\nab\nba\n");
  dir.write("t", original);
  RunSetup limited;
  limited.max_file_size = 64 << 10;  // the journal takes 200 KB
  const RunResult r = dir.run({"--journal", "journal", "job"}, limited);
  EXPECT_EQ(217, r.status) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("An unhandled exception occurred at $00040002 :"))
      << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Patched at"));
  EXPECT_EQ("", firstDifference(original, dir.read("t")));
  EXPECT_EQ(64u << 10, dir.read("journal").size());
  const RunResult undo = dir.run({"--undo", "journal"});
  EXPECT_EQ(
      bannerLines() + crlfLines({opening("journal"), "Journal is cut short!"}),
      undo.out);
  EXPECT_EQ(1, undo.status);
}

// However a run with a journal ends, killed before, while or after it
// writes the journal or in the middle of its replacements, the undo of what
// it left puts the file back as it was: or, where it was killed before its
// journal was whole, refuses a journal that never got to the target.
TEST(Journal, UndoAfterAKillAtAnyMomentRestoresTheFile) {
  // Every replacement but the first of a run of b's cascades from the one
  // before it: a kill between two leaves the next one unmade, over bytes
  // the run never wrote, which the undo must tell from a change.
  const std::string original = cascadingTarget(50000);
  ProgramDir dir;
  dir.write("job", "t\nab\nba\n");
  std::mt19937 rng(3434);
  int mid_run = 0;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ::unlink(dir.at("journal").c_str());
    dir.write("t", original);
    RunningProgram running = dir.start({"--journal", "journal", "job"});
    if (round % 2) running.waitForOutput("Patched at");
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    ::kill(running.pid(), SIGKILL);
    const RunResult r = running.wait();
    if (r.status == 128 + SIGKILL && !patchOffsets(splitLines(r.out)).empty())
      ++mid_run;
    const std::string left = dir.read("t");
    const RunResult undo = dir.run({"--undo", "journal"});
    if (undo.status != 0) {
      // Refused: the run had not yet begun to write the target.
      EXPECT_EQ(1, undo.status) << undo.out;
      EXPECT_EQ("", firstDifference(original, left));
    }
    EXPECT_EQ(std::string::npos, undo.out.find("Skipped at")) << undo.out;
    EXPECT_EQ("", firstDifference(original, dir.read("t")));
  }
  std::printf("%d kills of %d in the middle of the replacements\n", mid_run,
              kRounds);
  EXPECT_GT(mid_run, 3);
}

}  // namespace
}  // namespace mervane_test
