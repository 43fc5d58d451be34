// Failures the system hands a run: every I/O call failed in turn, a flush
// that fails, limits on the file size and the address space, a full disk.
// Each run ends with a report that names the operation, a run log that holds
// every line before it, and a target that holds the reported patches, each
// whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness/expected_text.h"
#include "harness/per_offset_model.h"
#include "harness/process_view.h"
#include "harness/program_run.h"
#include "harness/run_checks.h"
#include "harness/scratch_mount.h"
#include "harness/target_files.h"

namespace mervane_test {
namespace {

using namespace std::string_literals;

// --- Fault injection ---------------------------------------------------------

bool isPrefix(const std::vector<std::string>& prefix,
              const std::vector<std::string>& whole) {
  return prefix.size() <= whole.size() &&
         std::equal(prefix.begin(), prefix.end(), whole.begin());
}

const std::string kFind = "ab", kReplace = "ba";
const std::string kOriginal = "xxabbyyab-ab";

struct Injection {
  std::string call;
  std::string fault;  // what strace makes the call return: error=E or retval=N
  int nth;            // counted over the whole process, loader included
  int before_main;    // how many of these calls came before main() began
  std::string which;  // what tells this call from the others (callKey)
};

// The faults each kind of call gets: realistic for that call. A transfer
// that moves no byte is a fault of its own: taken for success, it would
// loop forever or lose a replacement.
std::vector<std::string> faultsFor(const std::string& call) {
  if (call == "openat") return {"error=EACCES", "error=EMFILE", "error=EIO"};
  if (call == "write" || call == "pwrite64")
    return {"error=ENOSPC", "error=EIO", "retval=0"};
  if (call == "pread64") return {"error=EIO", "retval=0"};
  if (call == "flock") return {"error=EAGAIN"};  // EWOULDBLOCK: held elsewhere
  // A file system without shared writable mappings refuses them so.
  if (call == "mmap") return {"error=ENODEV", "error=EACCES", "error=EINVAL"};
  if (call == "munmap") return {"error=EINVAL"};
  return {"error=EIO"};
}

// Anonymous mmap and munmap are memory, not I/O, and left out: only the
// target's shared mappings are failed.
const char* const kCoveredCalls[] = {
    "openat", "read",      "pread64",    "write",    "pwrite64",
    "lseek",  "fstat",     "newfstatat", "statx",    "close",
    "flock",  "ftruncate", "readlink",   "fcntl",    "rt_sigaction",
    "mmap",   "munmap",    "utimensat",  "fdatasync"};

// The only calls whose failure the program may rightly shrug off, and why:
// fcntl asks whether a standard stream is open, and any answer but "not
// open" leaves it alone; rt_sigaction sets up signals (SIGPIPE is then
// left fatal, a stop signal its default, and without a SIGBUS handler no
// window is mapped); a refused mapping means positioned writes.
bool mayEndClean(const std::string& call) {
  return call == "fcntl" || call == "rt_sigaction" || call == "mmap";
}

bool covered(const std::string& call) {
  for (const char* c : kCoveredCalls)
    if (call == c) return true;
  return false;
}

// The address a traced call returned, as strace prints it.
std::string returned(const std::string& line) {
  const std::size_t eq = line.rfind(" = ");
  return eq == std::string::npos ? "" : line.substr(eq + 3);
}

// The first thing main() does; what comes before is the loader's (and, in
// sanitizer builds, the runtime's).
bool beginsMain(const std::string& line) {
  return line.rfind("fcntl(0, F_GETFD", 0) == 0;
}

// What a traced call's line says that its failure leaves as it was: a
// mapping's every argument, an unmapping's length, else the first argument
// (the descriptor, path or signal). Later arguments may be what the call
// fills in, which strace prints as an address once it has failed.
std::string callKey(const std::string& line) {
  // strace pads the line with spaces before its " = ".
  const std::size_t open = line.find('(');
  const std::size_t eq = line.rfind(" = ");
  const std::size_t end =
      eq == std::string::npos ? eq : line.find_last_not_of(' ', eq);
  if (open == std::string::npos || end == std::string::npos || end <= open ||
      line[end] != ')')
    return line;
  const std::string name = line.substr(0, open);
  const std::string args = line.substr(open + 1, end - open - 1);
  if (name == "mmap") return name + "(" + args;
  const std::size_t comma = args.find(", ");
  if (name == "munmap") return name + "(.." + args.substr(comma + 1);
  return name + "(" + args.substr(0, comma);
}

// Words that run a program with its addresses not randomized, where the
// system lets a process ask that (setarch -R), else none. A sanitizer's
// runtime makes more or fewer calls of its own (mmap, munmap, read) as the
// addresses it gets fall: with the same addresses each run, it makes the
// same calls, and a call counted in one run is the same call in the next.
std::vector<std::string> sameAddressesEachRun() {
  static const bool can = std::system("setarch -R true >/dev/null 2>&1") == 0;
  if (can) return {"setarch", "-R"};
  return {};
}

// Every call the program makes once main() has begun, in order.
std::vector<Injection> programCalls(const ProgramDir& dir, ForcedStore method) {
  RunSetup traced = through(method);
  traced.wrapper = sameAddressesEachRun();
  traced.wrapper.insert(traced.wrapper.end(),
                        {"strace", "-qq", "-o", dir.at("trace.txt")});
  const RunResult clean = dir.run({"job"}, traced);
  EXPECT_EQ(0, clean.status);
  std::istringstream trace(dir.read("trace.txt"));
  std::map<std::string, int> seen, before_main;
  std::vector<std::string> target_maps;
  std::vector<Injection> calls;
  bool in_main = false;
  for (std::string line; std::getline(trace, line);) {
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos || line[0] == '-' || line[0] == '+')
      continue;
    const std::string name = line.substr(0, paren);
    if (!in_main && beginsMain(line)) {
      in_main = true;
      before_main = seen;
    }
    const int nth = ++seen[name];
    if (!in_main || !covered(name)) continue;
    if (name == "mmap") {
      if (line.find("MAP_SHARED") == std::string::npos) continue;
      target_maps.push_back(returned(line));
    }
    if (name == "munmap" &&
        std::find(target_maps.begin(), target_maps.end(),
                  line.substr(paren + 1, line.find(',') - paren - 1)) ==
            target_maps.end())
      continue;
    for (const std::string& fault : faultsFor(name))
      calls.push_back({name, fault, nth, before_main[name], callKey(line)});
  }
  return calls;
}

// Empty where an injected run's trace of the call (and of main()'s first
// one) shows that the fault landed on the program's own call, the one
// counted: after main() began, with as many such calls before main() as
// when they were counted, and the same call. Else what it landed on.
std::string missedTheProgram(const Injection& call, const std::string& trace) {
  std::istringstream lines(trace);
  int before_main = 0;
  bool in_main = false;
  for (std::string line; std::getline(lines, line);) {
    if (!in_main && beginsMain(line)) in_main = true;
    if (line.rfind(call.call + "(", 0) != 0) continue;
    if (line.find("(INJECTED)") == std::string::npos) {
      if (!in_main) ++before_main;
      continue;
    }
    if (!in_main) return "it failed a call before main(): " + line;
    if (before_main != call.before_main)
      return "the runtime made " + std::to_string(before_main) +
             " such calls before main(), not " +
             std::to_string(call.before_main);
    if (callKey(line) != call.which)
      return "it failed " + line + ", not " + call.which + "...";
    return "";
  }
  return "no call was failed";
}

class FaultInjection : public ForcedStoreTest {};

TEST_P(FaultInjection, EveryIoCallFailingEndsTheRunCleanly) {
  if (systemFacts().windows)
    GTEST_SKIP() << "Linux only: under wine, strace would fail wine's calls";
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  ProgramDir dir;
  dir.write("job", "t\n" + kFind + "\n" + kReplace + "\n");
  dir.write("t", kOriginal);
  const RunResult clean = dir.run({"job"}, through(GetParam()));
  ASSERT_EQ(0, clean.status);
  const std::vector<std::string> clean_lines = splitLines(clean.out);
  const std::string clean_target = dir.read("t");
  ASSERT_EQ(perOffsetPatch(kOriginal, kFind, kReplace).bytes, clean_target);
  dir.write("t", kOriginal);
  const std::vector<Injection> calls = programCalls(dir, GetParam());
  ASSERT_GT(calls.size(), 20u);

  std::map<std::string, std::map<std::string, int>> outcomes;
  for (const Injection& call : calls) {
    RunSetup injected = through(GetParam());
    injected.wrapper = sameAddressesEachRun();
    injected.wrapper.insert(
        injected.wrapper.end(),
        {"strace", "-qq", "-o", dir.at("injected.txt"), "-e",
         "trace=" + call.call + (call.call == "fcntl" ? "" : ",fcntl"), "-e",
         "inject=" + call.call + ":" + call.fault +
             ":when=" + std::to_string(call.nth)});
    // The fault must land on the program's call, never on one of the
    // runtime's: where the runtime's own calls could not be made the same
    // in each run, a run in which it made other ones is run again.
    RunResult r;
    std::string missed;
    for (int run = 0; run < 5; ++run) {
      dir.write("t", kOriginal);
      // A run that cannot open or empty its log leaves the last one alone.
      std::remove(dir.at(systemFacts().log_name).c_str());
      r = dir.run({"job"}, injected);
      missed = missedTheProgram(call, dir.read("injected.txt"));
      if (missed.empty()) break;
      std::printf("%s #%d %s: run again, as %s\n", call.call.c_str(), call.nth,
                  call.fault.c_str(), missed.c_str());
    }
    const std::string what = call.call + " #" + std::to_string(call.nth) + " " +
                             call.fault + ": " + r.out;
    ASSERT_EQ("", missed) << what;
    const std::vector<std::string> lines = splitLines(r.out);
    // Standard error gets the report only when standard output failed, and
    // one line naming the log when the log could not be opened, locked or
    // emptied.
    const bool console_failed =
        r.status == 217 && r.out.find("$00010007") != std::string::npos;
    const bool log_unplaced =
        r.status == 217 && (r.out.find("$00010002") != std::string::npos ||
                            r.out.find("$00010003") != std::string::npos ||
                            r.out.find("$00010004") != std::string::npos);
    if (log_unplaced) {
      EXPECT_EQ(0u, r.err.rfind("mervane: no run log at " + dir.path(), 0))
          << what << r.err;
      EXPECT_EQ(1u, splitLines(r.err).size()) << what << r.err;
    } else {
      EXPECT_EQ(console_failed ? r.out.substr(r.out.rfind("An unhandled"))
                               : std::string(),
                r.err)
          << what;
    }

    std::string outcome;
    if (r.status == 217) {
      outcome = "report";
      ASSERT_GE(lines.size(), 2u) << what;
      const std::vector<std::string> before(lines.begin(), lines.end() - 2);
      EXPECT_TRUE(isPrefix(before, clean_lines)) << what;
      const std::string& head = lines[lines.size() - 2];
      EXPECT_TRUE(isReportHead(head)) << what;
      EXPECT_EQ(0u, lines.back().rfind("IOError : ", 0)) << what;
      EXPECT_GT(lines.back().size(), 10u) << what;
      // The log keeps every line before the report, unless it was the
      // log's own write or close that failed.
      if (head.find("$00010005") == std::string::npos &&
          head.find("$00010006") == std::string::npos) {
        EXPECT_EQ(before, splitLines(dir.log())) << what;
      } else {
        EXPECT_TRUE(isPrefix(splitLines(dir.log()), before)) << what;
      }
    } else if (r.status == 1) {
      outcome = "File not found!";
      ASSERT_GE(lines.size(), 2u) << what;
      EXPECT_EQ("File not found!", lines.back()) << what;
      EXPECT_EQ(0u, lines[lines.size() - 2].rfind("Opening \"", 0)) << what;
      const std::vector<std::string> before(lines.begin(), lines.end() - 1);
      EXPECT_TRUE(isPrefix(before, clean_lines)) << what;
      EXPECT_EQ(r.out, dir.log()) << what;
    } else {
      outcome = "clean run";
      EXPECT_TRUE(mayEndClean(call.call))
          << "a failure went unnoticed: " << what;
      EXPECT_EQ(0, r.status) << what;
      EXPECT_EQ(clean.out, r.out) << what;
      EXPECT_EQ(r.out, dir.log()) << what;
      EXPECT_EQ(clean_target, dir.read("t")) << what;
    }
    expectReportedPatchesOnly(kOriginal, kFind, kReplace, lines, dir.read("t"),
                              what);
    EXPECT_EQ(kOriginal.size(), dir.read("t").size()) << what;
    ++outcomes[call.call + " " + call.fault][outcome];
  }

  // The tally, for the record.
  std::ostringstream tally;
  for (const auto& [call, ends] : outcomes) {
    tally << call << ":";
    for (const auto& [end, count] : ends) tally << " " << end << " x" << count;
    tally << "\n";
  }
  std::printf("%zu injected calls\n%s", calls.size(), tally.str().c_str());
}

INSTANTIATE_TEST_SUITE_P(StoreMethods, FaultInjection,
                         testing::ValuesIn(forcedStoresOfTheSystem()),
                         forcedStoreName);

// --- The flush before "Done!" ------------------------------------------------

// "Done!" says the replacements are on the storage: a flush that fails is
// reported in its place.
TEST(Sync, FailedFlushIsReportedInsteadOfDone) {
  if (systemFacts().windows)
    GTEST_SKIP() << "Linux only: under wine, strace would fail wine's calls";
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  for (const RunWay& way : waysThatReach()) {
    ProgramDir dir;
    dir.write("job", "t\nab\nba\n");
    dir.write("t", "xxab");
    RunSetup failing = way.options;
    failing.wrapper = {"strace", "-qq",
                       "-o",     "/dev/null",
                       "-e",     "trace=fdatasync",
                       "-e",     "inject=fdatasync:error=EIO"};
    const RunResult r = dir.run({"job"}, failing);
    const std::string& what = way.name;
    EXPECT_EQ(
        bannerLines() + crlfLines({opening("job"), opening("t"), patchedAt(2)}),
        expectReportEnd(dir, r, "00030008", "Input/output error", what))
        << what;
    EXPECT_EQ("xxba", dir.read("t")) << what;
    // A run that wrote nothing has nothing to flush, and does not try.
    dir.write("t", "xxxx");
    const RunResult none = dir.run({"job"}, failing);
    EXPECT_EQ(0, none.status) << what;
    EXPECT_EQ(
        bannerLines() + crlfLines({opening("job"), opening("t"), "Done!"}),
        none.out)
        << what;
  }
}

// Refusals a run passes, and the one it cannot: a flush refused as
// unsupported (EINVAL, as for a kind of file with no storage to flush to)
// and a close interrupted by a signal (EINTR: Linux has released the
// descriptor all the same) end "Done!"; the run log's close failing, which
// can only come after "Done!", is reported after it. strace fails the call
// on the named files only, and its trace shows each time it did.
TEST(Sync, RefusedFlushAndInterruptedClosesPassButAFailedLogCloseIsReported) {
  if (systemFacts().windows)
    GTEST_SKIP() << "Linux only: under wine, strace would fail wine's calls";
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  const std::string& log = systemFacts().log_name;
  const std::string done =
      bannerLines() +
      crlfLines({opening("job"), opening("t"), patchedAt(2), "Done!"});
  const struct {
    const char* what;
    std::vector<std::string> files;
    std::string call, fault;
    std::string out;
    int status;
  } cases[] = {
      {"flush refused as unsupported", {"t"}, "fdatasync", "EINVAL", done, 0},
      {"every close interrupted", {"job", "t", log}, "close", "EINTR", done, 0},
      {"the run log's close failing",
       {log},
       "close",
       "EIO",
       done + failureReport("00010006", "Input/output error"),
       217},
  };
  for (const auto& c : cases) {
    ProgramDir dir;
    dir.write("job", "t\nab\nba\n");
    dir.write("t", "xxab");
    RunSetup injected;
    injected.wrapper = {"strace", "-qq", "-o", dir.at("trace.txt")};
    for (const std::string& file : c.files)
      injected.wrapper.insert(injected.wrapper.end(), {"-P", dir.at(file)});
    injected.wrapper.insert(injected.wrapper.end(),
                            {"-e", "trace=" + c.call, "-e",
                             "inject=" + c.call + ":error=" + c.fault});
    const RunResult r = dir.run({"job"}, injected);
    EXPECT_EQ(c.out, r.out) << c.what;
    EXPECT_EQ(c.status, r.status) << c.what;
    EXPECT_EQ("", r.err) << c.what;
    EXPECT_EQ(done, dir.log()) << c.what;
    EXPECT_EQ("xxba", dir.read("t")) << c.what;
    // One failed call for each file named.
    const std::string trace = dir.read("trace.txt");
    std::size_t injections = 0;
    for (std::size_t at = 0;
         (at = trace.find(c.fault + " (", at)) != std::string::npos &&
         (at = trace.find("(INJECTED)", at)) != std::string::npos;
         ++at)
      ++injections;
    EXPECT_EQ(c.files.size(), injections) << c.what << ":\n" << trace;
  }
}

// On Windows the flush is FlushFileBuffers, on the target's handle, after
// its patch line and before "Done!". Wine's trace of the calls the program
// makes into the system (its relay trace, on standard error) shows them in
// order: the patch line's write, the flush returning success, then the
// write of "Done!" on the same console handle. (On Linux the failed flush
// above shows the same.)
TEST(Sync, PatchedFileIsFlushedBeforeDoneOnWindows) {
  if (!systemFacts().windows)
    GTEST_SKIP() << "Windows only: wine's trace of FlushFileBuffers";
  ProgramDir dir;
  dir.write("job", "t\nab\nba\n");
  dir.write("t", "xxab");
  RunSetup traced;
  traced.env = {"MERVANE_WINEDEBUG=+relay"};
  const RunResult r = dir.run({"job"}, traced);
  ASSERT_EQ(bannerLines() + crlfLines({opening("job"), opening("t"),
                                       patchedAt(2), "Done!"}),
            r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("xxba", dir.read("t"));
  // "Call KERNEL32.WriteFile(handle,buffer,length,...) ret=...": the patch
  // line is 20 bytes long, "Done!" 7.
  const auto arguments = [](const std::string& line, const std::string& call) {
    std::vector<std::string> words;
    const std::size_t open = line.find("Call KERNEL32." + call + "(");
    if (open == std::string::npos) return words;
    std::istringstream list(
        line.substr(open + call.size() + 15,
                    line.find(')', open) - (open + call.size() + 15)));
    for (std::string word; std::getline(list, word, ',');)
      words.push_back(word);
    return words;
  };
  std::string console, flushed;
  bool line_written = false, flushed_after_line = false, done_after = false;
  std::istringstream trace(r.err);
  for (std::string line; std::getline(trace, line);) {
    const std::vector<std::string> flush = arguments(line, "FlushFileBuffers");
    const std::vector<std::string> write = arguments(line, "WriteFile");
    if (!flush.empty()) {
      flushed_after_line = line_written;
      flushed = flush[0];
    } else if (write.size() >= 3 && write[2] == "00000014") {
      console = write[0];
      line_written = true;
    } else if (write.size() >= 3 && write[2] == "00000007" &&
               write[0] == console && !flushed.empty()) {
      done_after = true;
    } else if (!flushed.empty() && !done_after &&
               line.find("Ret  KERNEL32.FlushFileBuffers() retval=") !=
                   std::string::npos) {
      EXPECT_NE(std::string::npos, line.find("retval=00000001")) << line;
    }
  }
  EXPECT_TRUE(flushed_after_line) << "no flush after the patch line";
  EXPECT_NE(console, flushed) << "the console was flushed, not the target";
  EXPECT_TRUE(done_after) << "no \"Done!\" after the flush";
}

// A replacement stored through the mapping, as one across a page edge always
// is, counts as written: the flush it needs is made, and its failure is
// reported.
TEST(Sync, FailedFlushAfterAStoreIsReported) {
  if (systemFacts().windows) GTEST_SKIP() << "Windows maps no target";
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  ProgramDir dir;
  dir.write("job", "t\nab\nba\n");
  const std::string original = std::string(4095, 'x') + "abxx";
  dir.write("t", original);
  RunSetup failing = through(ForcedStore::kMapped);
  failing.wrapper = {"strace", "-qq",
                     "-o",     dir.at("trace.txt"),
                     "-e",     "trace=fdatasync,pwrite64",
                     "-e",     "inject=fdatasync:error=EIO"};
  const RunResult r = dir.run({"job"}, failing);
  EXPECT_EQ(bannerLines() +
                crlfLines({opening("job"), opening("t"), patchedAt(4095)}),
            expectReportEnd(dir, r, "00030008", "Input/output error", ""));
  EXPECT_EQ(std::string(4095, 'x') + "baxx", dir.read("t"));
  // It was a store: no positioned write.
  EXPECT_EQ(std::string::npos, dir.read("trace.txt").find("pwrite64("));
}

// The null device as a target: of size 0, so nothing is read, written or
// flushed, and the run ends "Done!".
TEST(Sync, NullDeviceTargetIsEmptyAndEndsDone) {
  ProgramDir dir;
  const std::string& null_device = systemFacts().null_device;
  dir.write("job", null_device + "\nab\nba\n");
  const RunResult r = dir.run({"job"});
  EXPECT_EQ(bannerLines() +
                crlfLines({opening("job"), opening(null_device), "Done!"}),
            r.out);
  EXPECT_EQ(0, r.status);
}

// --- Limits ------------------------------------------------------------------

// A file size limit (ulimit -f) makes a write past it fail, as a full disk
// does, and is reported so, instead of killing the run. It holds for a
// console that is a file, for the run log and for positioned writes to the
// target (not for a pipe).
TEST(Limits, FileSizeLimitIsADiskFull) {
  if (systemFacts().windows)
    GTEST_SKIP() << "Linux only: Windows has no file size limit";
  std::string original;
  for (int i = 0; i < 2000; ++i) original += "ab";
  const std::string job = "t\nab\nba\n";
  {
    // The console fails part way through a line. The report has nowhere
    // to go but standard error; the log keeps the lines shown whole.
    ProgramDir dir;
    dir.write("job", job);
    dir.write("t", original);
    RunSetup limited;
    limited.max_file_size = 1024;
    const RunResult r = dir.run({"job"}, limited);
    EXPECT_EQ(217, r.status) << "signal " << r.signal;
    EXPECT_EQ(failureReport("00010007", "Disk Full"), r.err);
    EXPECT_EQ(1024u, r.out.size());
    const std::vector<std::string> lines = splitLines(r.out);
    EXPECT_EQ(crlfLines(lines), dir.log());
    expectReportedPatchesOnly(original, "ab", "ba", lines, dir.read("t"),
                              "console limited");
  }
  {
    // The log's held lines fail to go out at the end: the console must not
    // have shown "Done!", which promises a log written.
    ProgramDir dir;
    dir.write("job", job);
    dir.write("t", original);
    RunSetup limited;
    limited.console = Console::kPipe;
    limited.max_file_size = 4096;
    const RunResult r = dir.run({"job"}, limited);
    std::vector<std::string> want = {opening("job"), opening("t")};
    for (std::int64_t i = 0; i < 2000; ++i) want.push_back(patchedAt(2 * i));
    const std::string lines = bannerLines() + crlfLines(want);
    EXPECT_EQ("", firstDifference(
                      lines + failureReport("00010005", "Disk Full"), r.out))
        << "signal " << r.signal << ", ends "
        << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
    EXPECT_EQ(217, r.status);
    EXPECT_EQ(lines.substr(0, 4096), dir.log());
  }
  {
    // Positioned writes to a target past the limit: too few matches for
    // the window to be stored through its mapping, whichever way it is
    // read, and none across a page edge.
    ProgramDir dir;
    dir.write("job", job);
    std::string target(kMiB / 4, 'x');
    for (std::size_t at = 100; at < target.size(); at += 4096)
      target.replace(at, 2, "ab");
    dir.write("t", target);
    RunSetup limited;
    limited.console = Console::kPipe;
    limited.max_file_size = 64 << 10;
    const RunResult r = dir.run({"job"}, limited);
    const std::vector<std::string> lines =
        splitLines(expectReportEnd(dir, r, "00030005", "Disk Full", "target"));
    EXPECT_EQ(16u, patchOffsets(lines).size());  // the last before 64 KiB
    expectReportedPatchesOnly(target, "ab", "ba", lines, dir.read("t"),
                              "target limited");
  }
}

// Under any limit on the address space, a run that gets as far as its own
// code ends with "Done!" or with a report, never by abort(); some limit
// leaves room for the program but not for its buffers.
TEST(Limits, AddressSpaceLimitEndsInDoneOrAReport) {
#ifdef MERVANE_SANITIZED
  GTEST_SKIP() << "a sanitizer runtime reserves more than any limit tried";
#endif
  if (underEmulator())
    GTEST_SKIP() << "an emulator reserves the address space it emulates";
  ProgramDir dir;
  // Two blocks, some matches in each: every buffer and mapping is needed.
  std::string original(std::size_t{3} << 19, 'x');
  for (std::size_t at = 10; at + 2 <= original.size(); at += 64 << 10)
    original.replace(at, 2, "ab");
  dir.write("job", "t\nab\nba\n");
  // One run under `limit`, checked: how it ended.
  const auto runUnder = [&](std::int64_t limit) -> std::string {
    dir.write("t", original);
    std::remove(dir.at(systemFacts().log_name).c_str());
    RunSetup limited;
    limited.max_address_space = limit;
    const RunResult r = dir.run({"job"}, limited);
    const std::string what = "limit " + std::to_string(limit >> 10) + " KiB";
    // The loader could not map a library, or the system could not start
    // the program at all; a static one's C library, which sets itself up
    // before main(), ends by SIGSEGV where it finds no memory for that.
    if (r.out.empty() &&
        (r.status == 122 || r.status == 127 ||
         (systemFacts().linked_statically && r.signal == SIGSEGV)))
      return "not started";
    const std::vector<std::string> lines = splitLines(r.out);
    expectReportedPatchesOnly(original, "ab", "ba", lines, dir.read("t"), what);
    if (r.status == 0 && !lines.empty() && lines.back() == "Done!") {
      EXPECT_EQ(r.out, dir.log()) << what;
      return "Done!";
    }
    EXPECT_EQ(217, r.status) << what << ": " << r.err;
    if (lines.size() < 2 || !isReportHead(lines[lines.size() - 2])) {
      ADD_FAILURE() << what << ": no report, status " << r.status;
      return "no report";
    }
    const std::string& head = lines[lines.size() - 2];
    const std::string code = head.substr(head.find('$') + 1, 8);
    return expectReportEnd(dir, r, code, lines.back().substr(10), what) ==
                   dir.log()
               ? code + " " + lines.back()
               : "log incomplete";
  };
  constexpr std::int64_t kStep = 16 << 10;
  // The lowest limit the program starts under, found by halving: below it
  // every run ends in the loader alike.
  std::int64_t low = std::int64_t{1} << 20, high = std::int64_t{256} << 20;
  ASSERT_NE("not started", runUnder(high));
  while (high - low > kStep) {
    const std::int64_t middle = (low + high) / 2 / kStep * kStep;
    (runUnder(middle) == "not started" ? low : high) = middle;
  }
  // From there up every limit, to the first that leaves room for the run.
  std::map<std::string, int> ends;
  for (std::int64_t limit = high;; limit += kStep) {
    ASSERT_LT(limit, std::int64_t{256} << 20) << "no limit let the run end";
    const std::string end = runUnder(limit);
    ++ends[end];
    if (end == "Done!") {
      std::printf("the run starts under %lld KiB, ends \"Done!\" under %lld:\n",
                  static_cast<long long>(high >> 10),
                  static_cast<long long>(limit >> 10));
      break;
    }
  }
  for (const auto& [end, count] : ends)
    std::printf("  %s x%d\n", end.c_str(), count);
  EXPECT_GT(ends["00010009 IOError : Out of memory"], 0);
}

// --- Full disks --------------------------------------------------------------

class FullDisk : public ForcedStoreTest {
 protected:
  // A sparse target four or more times the size of its file system:
  // replacing NULs in its holes needs new pages until none are left. Some
  // replacements straddle a page edge, so the one that fails may have half
  // landed.
  void fillDisk(const ProgramDir& dir, std::int64_t size) {
    dir.write("disk/t", "");
    ASSERT_EQ(0, ::truncate(dir.at("disk/t").c_str(), size));
    dir.write("job", "disk/t\n\0\0\0\nxyz\n"s);
    const RunResult r = dir.run({"job"}, through(GetParam()));
    expectReportEnd(dir, r, "00030005", "Disk Full", "a full disk");
    expectExactlyTheReportedPatches(
        std::string(static_cast<std::size_t>(size), '\0'), "\0\0\0"s, "xyz",
        splitLines(r.out), dir.at("disk/t"), size, "a full disk");
  }
};

// A sparse tmpfs target is read in copies, whatever the store method:
// mapped, its holes would get pages at the search's read faults. So the
// mapped method meets a full tmpfs only where a hole is made under a
// window it has mapped: the target is whole when the run maps it, and
// while the run is held at its first line (on a console of one page, not
// read) the test punches a hole ahead of the scan and fills the disk, with
// the target seen in the run's maps. The search's read of the hole then
// faults, the run goes on in copies from the next offset, and the write
// into the hole is refused. Read before the hole was made, a copy would
// not have seen it: the run would have ended "Done!".
TEST_P(FullDisk, FullTmpfsEndsWithDiskFullAndOnlyWholeReportedPatches) {
  if (GetParam() == ForcedStore::kPositioned) {
    ProgramDir dir;
    const ScratchMount disk("size=1m", dir.at("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    fillDisk(dir, std::int64_t{4} << 20);
    return;
  }
  if (underEmulator())
    GTEST_SKIP() << "under an emulator /proc shows the emulator's calls and "
                    "maps, not the program's";
  // After the fault the copies go on from the offset it stopped at: the
  // window searched again from its start would patch the matches before it
  // twice, where the replacement matches again (overlapping ones here).
  const struct {
    const char* what;
    std::string lead, replace;
    std::vector<std::int64_t> patched;
  } cases[] = {
      {"a hole under the mapping", "\0\0\0"s, "xyz", {10}},
      {"a hole under the mapping, after matches that a replacement makes again",
       "\0\0\0\0"s,
       "\0\0\0"s,
       {10, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramDir dir;
    const ScratchMount disk("size=1m", dir.at("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    constexpr std::int64_t kSize = 512 << 10, kHole = 256 << 10;
    std::string original(kSize, 'x');
    original.replace(10, c.lead.size(), c.lead);
    dir.write("disk/t", original);
    dir.write("job", "disk/t\n\0\0\0\n"s + c.replace + "\n");
    const std::string lines =
        bannerLines() + crlfLines({opening("job"), opening("disk/t")});
    RunSetup options = through(GetParam(), Console::kPipe);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    options.pipe_capacity = static_cast<int>(page);
    options.pipe_prefill = std::string(page - lines.size() - 5, '.');
    RunningProgram running = dir.start({"job"}, options);
    ASSERT_TRUE(waitUntilBlockedIn(
        running.pid(), [](const std::vector<std::uint64_t>& call) {
          return call[0] == SYS_write && call[1] == 1;
        }));
    EXPECT_TRUE(mapsShared(running.pid(), dir.at("disk/t")));
    {
      const int fd = ::open(dir.at("disk/t").c_str(), O_RDWR);
      ASSERT_EQ(0, ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                               kHole, kSize - kHole));
      ::close(fd);
      const int filler =
          ::open(dir.at("disk/filler").c_str(), O_WRONLY | O_CREAT, 0644);
      const std::string chunk(page, 'f');
      while (::write(filler, chunk.data(), chunk.size()) > 0) {
      }
      ::close(filler);
    }
    std::fill(original.begin() + kHole, original.end(), '\0');
    const RunResult r = running.wait();
    ASSERT_GE(r.out.size(), options.pipe_prefill.size());
    RunResult after_prefill = r;
    after_prefill.out = r.out.substr(options.pipe_prefill.size());
    std::vector<std::string> patched;
    for (const std::int64_t at : c.patched) patched.push_back(patchedAt(at));
    EXPECT_EQ(
        lines + crlfLines(patched),
        expectReportEnd(dir, after_prefill, "00030005", "Disk Full", c.what));
    expectExactlyTheReportedPatches(original, "\0\0\0"s, c.replace,
                                    splitLines(after_prefill.out),
                                    dir.at("disk/t"), kSize, c.what);
  }
}

// ext4 gives a page at the store's write fault, which a full disk fails:
// a replacement that spans a page edge must not keep its first part.
TEST_P(FullDisk, FullExt4EndsWithDiskFullAndOnlyWholeReportedPatches) {
  ProgramDir dir;
  const std::string image = dir.at("disk.img");
  const ScratchMount disk(
      dir.at("disk"),
      MountCommand{"truncate -s 2M " + image + " && mkfs.ext4 -q -F " + image +
                   " && mount -o loop " + image + " " + dir.at("disk")});
  if (!disk.mounted())
    GTEST_SKIP() << "mounting an ext4 image needs root and mkfs.ext4";
  fillDisk(dir, std::int64_t{8} << 20);
}

INSTANTIATE_TEST_SUITE_P(StoreMethods, FullDisk,
                         testing::ValuesIn(forcedStoresOfTheSystem()),
                         forcedStoreName);

}  // namespace
}  // namespace mervane_test
