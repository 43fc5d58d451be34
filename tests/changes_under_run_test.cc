// Another process changes what a run works on while it runs: cuts the
// target, grows it back, writes over it ahead of the scan, removes its folder
// between the check and the open. The run sees the file as it is at that
// moment, never changes its length, and reports a target cut short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/expected_text.h"
#include "harness/held_call.h"
#include "harness/per_offset_model.h"
#include "harness/process_view.h"
#include "harness/program_run.h"
#include "harness/run_checks.h"
#include "harness/target_files.h"

namespace mervane_test {
namespace {

// --- Changes to the target ---------------------------------------------------

// Another process changes the target while the run is held at a known
// line. The console is a pipe the test reads, so the run waits on it, a few
// thousand lines ahead at most: every change is ahead of the scan, most of
// them inside the window or block it is patching (16 MiB windows, 128 KiB
// blocks of a window searched in copies, 1 MiB blocks where the file has
// no mappings), whose mapping or copy was made before the change. Each
// window that can be mapped is searched both ways in turn.
struct Change {
  const char* what;
  std::string original, find, replace;
  std::int64_t held_at;   // the patch line the run is held at
  std::int64_t cut;       // the length the file is cut to, or -1
  bool re_extend;         // and then grown back to its length, as zeros
  std::int64_t write_at;  // where `bytes` are written over the file, or -1
  std::string bytes;
  // False where only a search of the file as it is now can see the change:
  // the blocks read where the file has no mappings are not read again after
  // a line, so a copy read before the change cannot.
  bool seen_by_copies = true;
  // The console pipe's capacity (0 for the default), and how much of it the
  // test reads at a time: both bound how far past the held line the run
  // gets before it waits.
  int pipe_capacity = 0;
  std::size_t read_chunk = 4096;
  // Held, in place of the line, on a full console of one page that the test
  // does not read: within the run's first few hundred lines, or with
  // `console_full_at_first_line`, at its first patch line.
  bool held_on_full_console = false;
  bool console_full_at_first_line = false;
};

// 1 MiB of 'x' with 250 "ab" 400 bytes apart, all in one 128 KiB block,
// past the window's first piece, which is searched through its mapping
// whichever way the rest is.
constexpr std::int64_t kFewMatches = 250, kFewMatchesApart = 400;
constexpr std::int64_t kFewMatchesFrom = kMiB / 2;
std::string fewMatches() {
  std::string bytes(kMiB, 'x');
  for (std::int64_t i = 0; i < kFewMatches; ++i)
    bytes.replace(
        static_cast<std::size_t>(kFewMatchesFrom + i * kFewMatchesApart), 2,
        "ab");
  return bytes;
}

// 1 MiB of 'x' with one "ab", past the window's first piece: in a block of
// copies where the window is searched in copies.
constexpr std::int64_t kLoneMatch = 300000;
constexpr std::int64_t kLoneMatchBlockEnd = (256 << 10) + (128 << 10);
std::string loneMatch() {
  std::string bytes(kMiB, 'x');
  bytes.replace(kLoneMatch, 2, "ab");
  return bytes;
}

std::vector<Change> changes() {
  using namespace std::string_literals;
  const std::string ab16 = abEvery64(16 * kMiB, 16 * kMiB);
  // A pending "abb" that another process turns into "Xab": the match one
  // byte later is what the file holds now.
  std::string a_nul;
  for (std::int64_t i = 0; i < kMiB / 2; ++i) a_nul += "a"s + '\0';
  std::string pending_abb = abEvery64(2 * kMiB, 2 * kMiB);
  pending_abb[1572874 + 2] = 'b';
  return {
      {"cut mid-page in the window or block being patched", ab16, "ab", "ba",
       1048586, 3 * kMiB / 2 + 1001, false, -1, ""},
      {"cut on a page edge: the search faults inside the mapping", ab16, "ab",
       "ba", 1048586, 3 * kMiB / 2, false, -1, ""},
      {"cut one page before the end of the window or block being patched",
       abEvery64(17 * kMiB, 17 * kMiB, 15 * kMiB), "ab", "ba", 15 * kMiB + 10,
       16 * kMiB - 4096, false, -1, ""},
      {"cut in a window or block not yet read", abEvery64(20 * kMiB, 2 * kMiB),
       "ab", "ba", 1048586, 18 * kMiB + 1001, false, -1, ""},
      {"cut behind the last match, once the whole file is read",
       abEvery64(kMiB, kMiB / 2), "ab", "ba", 10, 3 * kMiB / 4 + 1001, false,
       -1, ""},
      // Past the new end, the rest of the last page reads as zeros without a
      // fault, so a find string ending in NUL would match there; and the
      // match that straddles the new end must not stay half replaced.
      {"cut under a find string that ends in NUL", std::string(kMiB, '\0'),
       "\0\0\0"s, "xyz", 30000, kMiB / 2 + 2, false, -1, ""},  // 174763 * 3 + 1
      {"cut one page before its end, a window that ends on a page edge: the "
       "fault is in the mapping's last page",
       abEvery64(16 * kMiB, 16 * kMiB, 15 * kMiB), "ab", "ba", 15 * kMiB + 10,
       16 * kMiB - 4096, false, -1, ""},
      // A window's first matches are positioned writes: past the new end,
      // one would make the file long again.
      {"cut under a find string that ends in NUL, among the window's first "
       "matches",
       std::string(kMiB, '\0'), "\0\0\0"s, "xyz", -1, 700, false, -1, "", true,
       /*pipe_capacity=*/0, /*read_chunk=*/4096, /*held_on_full_console=*/true},
      // The same with a find string that ends in NUL and starts with
      // another byte: the match at the new end's last byte reads as one.
      {"cut under a find string that ends in NUL but starts otherwise", a_nul,
       "a\0"s, "xy", 30000, kMiB / 2 + 1, false, -1, ""},
      {"cut under a find string that ends in NUL but starts otherwise, among "
       "the window's first matches",
       a_nul, "a\0"s, "xy", -1, 701, false, -1, "", true, /*pipe_capacity=*/0,
       /*read_chunk=*/4096, /*held_on_full_console=*/true},
      {"cut and grown back: zeros where matches were", ab16, "ab", "ba",
       1048586, 3 * kMiB / 2 + 1001, true, -1, ""},
      {"a pending abb turned into Xab", pending_abb, "ab", "ba", 1048586, -1,
       false, 1572874, "Xab"},
      {"a new match written ahead of the scan", abEvery64(2 * kMiB, 2 * kMiB),
       "ab", "ba", 1048586, -1, false, 1572874 + 32, "ab", false},
      // Too few matches for the window to turn dense: searched in copies,
      // it stays in copies, and the new match is in the block being
      // searched, which was read before the run waited on its console.
      {"a new match written ahead, in the block being searched", fewMatches(),
       "ab", "ba", kFewMatchesFrom + 10 * kFewMatchesApart, -1, false,
       kFewMatchesFrom + kFewMatches * kFewMatchesApart, "ab", false, 4096, 64},
      // The rest of the block is read again after the line the run was held
      // at: from the page that holds the match on, and the n - 1 bytes past
      // the block's end with it.
      {"a new match written later in the page of the held line's match",
       loneMatch(), "ab", "ba", -1, -1, false, kLoneMatch + 100, "ab", false,
       /*pipe_capacity=*/0, /*read_chunk=*/4096, /*held_on_full_console=*/true,
       /*console_full_at_first_line=*/true},
      {"a new match written across the end of the held line's block",
       loneMatch(), "ab", "ba", -1, -1, false, kLoneMatchBlockEnd - 1, "ab",
       false, /*pipe_capacity=*/0, /*read_chunk=*/4096,
       /*held_on_full_console=*/true, /*console_full_at_first_line=*/true},
  };
}

class ChangedUnderTheRun : public ForcedStoreTest {};

TEST_P(ChangedUnderTheRun, TheRunSeesTheFileAsItIsNow) {
  for (const ForcedRead read : forcedReadsOf(GetParam()))
    for (const Change& c : changes()) {
      if (!c.seen_by_copies && GetParam() == ForcedStore::kPositioned) continue;
      if (c.held_on_full_console &&
          (systemFacts().windows || underEmulator())) {
        std::printf("skipped \"%s\": /proc shows the emulator's calls\n",
                    c.what);
        continue;
      }
      SCOPED_TRACE(forcedReadName(read));
      ProgramDir dir;
      dir.write("t", c.original);
      dir.write("job", "t\n" + c.find + "\n" + c.replace + "\n");
      RunSetup options = through(GetParam(), Console::kPipe);
      options.forced_read = read;
      const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      options.pipe_capacity =
          c.held_on_full_console ? static_cast<int>(page) : c.pipe_capacity;
      if (c.console_full_at_first_line) {
        const std::size_t before =
            bannerLines().size() +
            crlfLines({opening("job"), opening("t")}).size();
        options.pipe_prefill = std::string(page - before - 5, '.');
      }
      RunningProgram running = dir.start({"job"}, options);
      if (c.held_on_full_console) {
        ASSERT_TRUE(
            waitUntilBlockedIn(running.pid(),
                               [](const std::vector<std::uint64_t>& call) {
                                 return call[0] == SYS_write && call[1] == 1;
                               }))
            << c.what;
      } else {
        ASSERT_TRUE(running.waitForOutput(patchedAt(c.held_at), c.read_chunk))
            << c.what;
      }
      std::string now = c.original;
      if (c.cut >= 0) {
        ASSERT_EQ(0, ::truncate(dir.at("t").c_str(), c.cut));
        now.resize(static_cast<std::size_t>(c.cut));
      }
      if (c.re_extend) {
        ASSERT_EQ(0, ::truncate(dir.at("t").c_str(),
                                static_cast<off_t>(c.original.size())));
        now.resize(c.original.size(), '\0');
      }
      if (c.write_at >= 0) {
        const int fd = ::open(dir.at("t").c_str(), O_WRONLY);
        ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()),
                  ::pwrite(fd, c.bytes.data(), c.bytes.size(), c.write_at));
        ::close(fd);
        now.replace(static_cast<std::size_t>(c.write_at), c.bytes.size(),
                    c.bytes);
      }
      RunResult r = running.wait();
      SCOPED_TRACE(c.what);
      ASSERT_EQ(options.pipe_prefill,
                r.out.substr(0, options.pipe_prefill.size()));
      r.out.erase(0, options.pipe_prefill.size());
      if (now.size() < c.original.size()) {
        expectReportEnd(dir, r, "00030004", "Read past end of file", c.what);
        expectExactlyTheReportedPatches(c.original, c.find, c.replace,
                                        splitLines(r.out), dir.at("t"), c.cut,
                                        c.what);
        continue;
      }
      // Every change is ahead of the scan, so the run ends as if the file had
      // held it from the start.
      const PerOffsetResult want = perOffsetPatch(now, c.find, c.replace);
      std::vector<std::string> lines = {opening("job"), opening("t")};
      for (std::int64_t at : want.offsets) lines.push_back(patchedAt(at));
      lines.push_back("Done!");
      EXPECT_EQ(0, r.status);
      EXPECT_EQ("", firstDifference(bannerLines() + crlfLines(lines), r.out));
      EXPECT_EQ("", firstDifference(want.bytes, dir.read("t")));
    }
}

INSTANTIATE_TEST_SUITE_P(StoreMethods, ChangedUnderTheRun,
                         testing::ValuesIn(forcedStoresOfTheSystem()),
                         forcedStoreName);

// --- Races -------------------------------------------------------------------

// The target's folder goes between the check that the target exists and its
// opening, which strace holds up while the test removes the folder, or puts
// a file in its place: either way the name no longer leads to a file.
TEST(Race, FolderGoneBeforeTheTargetIsOpenedIsInvalidFilename) {
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  for (const bool replaced_by_a_file : {false, true}) {
    SCOPED_TRACE(replaced_by_a_file ? "replaced by a file" : "removed");
    ProgramDir dir;
    ASSERT_EQ(0, ::mkdir(dir.at("sub").c_str(), 0755));
    dir.write("sub/t", "ab");
    dir.write("job", "sub/t\nab\nba\n");
    RunSetup held;
    held.wrapper = straceWords({.call = "openat", .path = "sub/t"});
    RunningProgram running = dir.start({"job"}, held);
    // Only the target is opened for reading and writing.
    ASSERT_GT(waitUntilHeld(running, opening("sub/t"),
                            [](const std::vector<std::uint64_t>& call) {
                              return call[0] == SYS_openat &&
                                     (call[3] & O_ACCMODE) == O_RDWR;
                            }),
              0);
    ASSERT_EQ(0, ::unlink(dir.at("sub/t").c_str()));
    ASSERT_EQ(0, ::rmdir(dir.at("sub").c_str()));
    if (replaced_by_a_file) dir.write("sub", "ab");
    const RunResult r = running.wait();
    EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("sub/t")}),
              expectReportEnd(dir, r, "00030001", "Invalid filename", ""));
  }
}

// Another process cuts the target around a positioned write of a
// replacement, which strace holds up on its way into the call or out of
// it. A cut before the write is the race that matters: the read back found
// the match, and the write would make the file long again, with a hole up
// to the replacement. A replacement the file did not keep gets no line, and
// taking back what the write added never cuts the file below the length
// the cut left: where no hole that opened in data running up to the
// replacement shows the cut behind it (a cut into the match, into a hole
// of the file's own, or into one punched since the run last looked), the
// file keeps the replacement's end, with the find bytes back.
enum class Layout {
  kDense,        // the match in the first block
  kSparse,       // 1 MiB of data, a hole up to the match at 8 MiB
  kLeadingHole,  // a hole of 1 MiB, the match in the data just after it
  kTwoMatches,   // the dense match, and a second one in the third block
};

struct CutAroundAWrite {
  const char* what;
  Layout layout;
  bool kept;          // the replacement is in the file cut short, with its line
  const char* delay;  // delay_enter: cut before the write; delay_exit: after
  std::int64_t cut;
  std::int64_t left;  // the length the file is left, at least the cut's
  // A hole punched in [punch_from, punch_to) before the cut: while the
  // write is held, or, in kTwoMatches, while the first match's write is
  // held, the cut then coming at the second's.
  std::int64_t punch_from = -1, punch_to = -1;
  // Where the system may show the cut closer to it: any length from this
  // up to `left` (a hole a mapped read has given storage again, on tmpfs).
  std::int64_t left_from = -1;
};

class CutAroundAWriteTest : public ForcedStoreTest {};

// The one match of each layout, and the second of kTwoMatches.
constexpr std::int64_t kDenseAt = 100000, kSparseAt = 8 * kMiB,
                       kAfterHoleAt = kMiB + 10000, kSecondAt = 300000;

std::string cutLayout(Layout layout) {
  if (layout == Layout::kSparse) {
    std::string sparse(kSparseAt + kMiB, '\0');
    std::fill_n(sparse.begin(), kMiB, 'x');
    std::fill(sparse.begin() + kSparseAt, sparse.end(), 'x');
    return sparse.replace(kSparseAt, 2, "ab");
  }
  if (layout == Layout::kLeadingHole) {
    std::string after_hole(2 * kMiB, 'x');
    std::fill_n(after_hole.begin(), kMiB, '\0');
    return after_hole.replace(kAfterHoleAt, 2, "ab");
  }
  std::string dense(
      layout == Layout::kTwoMatches ? kSecondAt + 1000 : 2 * kDenseAt, 'x');
  dense.replace(kDenseAt, 2, "ab");
  if (layout == Layout::kTwoMatches) dense.replace(kSecondAt, 2, "ab");
  return dense;
}

// Accepts a positioned write at `at`.
std::function<bool(const std::vector<std::uint64_t>&)> writeAt(
    std::int64_t at) {
  return [at](const std::vector<std::uint64_t>& call) {
    return call[0] == SYS_pwrite64 && call[4] == static_cast<std::uint64_t>(at);
  };
}

TEST_P(CutAroundAWriteTest, TheFileKeepsTheCutLengthAndOnlyLinesOfWhatItKept) {
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  const CutAroundAWrite cases[] = {
      {"cut to nothing before the write", Layout::kDense, false, "delay_enter",
       0, 0},
      {"cut to a page edge before the write", Layout::kDense, false,
       "delay_enter", 8192, 8192},
      {"cut into the replacement after the write", Layout::kDense, false,
       "delay_exit", kDenseAt + 1, kDenseAt + 1},
      {"cut behind the replacement after the write", Layout::kDense, true,
       "delay_exit", kDenseAt + 1000, kDenseAt + 1000},
      // The write hides where in the match the cut landed.
      {"cut into the match before the write", Layout::kDense, false,
       "delay_enter", kDenseAt + 1, kDenseAt + 2},
      {"cut to the replacement's end after the write", Layout::kDense, false,
       "delay_exit", kDenseAt + 2, kDenseAt + 2},
      {"cut into the file's own hole before the write", Layout::kSparse, false,
       "delay_enter", 4 * kMiB, kSparseAt + 2},
      // The hole before the data is the file's own, and the data is kept.
      {"cut to the match before the write, after a leading hole",
       Layout::kLeadingHole, false, "delay_enter", kAfterHoleAt,
       kAfterHoleAt + 2},
      {"cut to a page edge before the write, after a leading hole",
       Layout::kLeadingHole, false, "delay_enter", kMiB + 4096, kMiB + 4096},
      // The stretch of data known at the first write has a hole now.
      {"cut into a hole punched after the first write", Layout::kTwoMatches,
       true, "delay_enter", 170000, 180224, 163840, 180224, 170000},
      // Punched as the write began: the data between that hole and the cut
      // is kept.
      {"cut past a hole punched just before the write", Layout::kDense, false,
       "delay_enter", 90000, kDenseAt + 2, 81920, 86016},
  };
  for (const CutAroundAWrite& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string original = cutLayout(c.layout);
    const std::int64_t first = c.layout == Layout::kSparse        ? kSparseAt
                               : c.layout == Layout::kLeadingHole ? kAfterHoleAt
                                                                  : kDenseAt;
    const std::int64_t at = c.layout == Layout::kTwoMatches ? kSecondAt : first;
    const auto at_byte = static_cast<std::size_t>(at);
    ProgramDir dir;
    writeSparse(dir.at("t"), original);
    dir.write("job", "t\nab\nba\n");
    RunSetup held = through(GetParam());
    held.wrapper =
        straceWords({.call = "pwrite64", .path = "t", .delay = c.delay});
    RunningProgram running = dir.start({"job"}, held);
    const pid_t program = waitUntilHeld(running, opening("t"), writeAt(first));
    ASSERT_GT(program, 0);
    // What the other process leaves of the file, but for the cut.
    std::string changed = original;
    if (c.punch_from >= 0) {
      const int fd = ::open(dir.at("t").c_str(), O_WRONLY);
      ASSERT_EQ(0, ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                               c.punch_from, c.punch_to - c.punch_from));
      ::close(fd);
      std::fill(changed.begin() + c.punch_from, changed.begin() + c.punch_to,
                '\0');
      if (c.layout == Layout::kTwoMatches) {
        ASSERT_TRUE(waitUntilBlockedIn(program, writeAt(at)));
      }
    }
    // A write held on its way out may still be seen at its way in: the cut
    // must wait until the replacement is in the file.
    if (std::string_view(c.delay) == "delay_exit") {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (dir.read("t").compare(at_byte, 2, "ba") != 0 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ("ba", dir.read("t").substr(at_byte, 2))
          << "the write never landed";
    }
    ASSERT_EQ(0, ::truncate(dir.at("t").c_str(), c.cut));
    // Past the cut: zeros, and the find bytes where the file keeps the
    // replacement's end.
    changed.resize(static_cast<std::size_t>(c.cut));
    changed.resize(original.size(), '\0');
    if (c.left >= at + 2) changed.replace(at_byte, 2, "ab");
    const RunResult r = running.wait();
    const std::vector<std::string> lines = splitLines(
        expectReportEnd(dir, r, "00030004", "Read past end of file", c.what));
    EXPECT_EQ(
        c.kept ? std::vector<std::int64_t>{first} : std::vector<std::int64_t>{},
        patchOffsets(lines));
    const auto left = static_cast<std::int64_t>(dir.read("t").size());
    if (c.left_from >= 0 && c.left_from <= left && left <= c.left) {
      expectExactlyTheReportedPatches(changed, "ab", "ba", lines, dir.at("t"),
                                      left, c.what);
    } else {
      expectExactlyTheReportedPatches(changed, "ab", "ba", lines, dir.at("t"),
                                      c.left, c.what);
    }
  }
}

// Another process writes to the target while the run takes back a write
// that a cut to nothing made long again: strace holds the write, for the
// cut, and then each hole query on its way out. What it wrote stays, and
// the find bytes go back over the replacement: bytes in the hole just
// before the block of the match, or past the replacement's end.
TEST_P(CutAroundAWriteTest, WhatAnotherProcessWritesDuringTheTakeBackStays) {
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  struct Written {
    const char* what;
    std::int64_t at;
  };
  const std::int64_t match_block = kDenseAt - kDenseAt % 4096;
  const std::string original = cutLayout(Layout::kDense);
  for (const Written& w :
       {Written{"just before the match's block", match_block - 2},
        Written{"past the replacement's end", kDenseAt + 2}}) {
    SCOPED_TRACE(w.what);
    ProgramDir dir;
    writeSparse(dir.at("t"), original);
    dir.write("job", "t\nab\nba\n");
    RunSetup held = through(GetParam());
    held.wrapper = straceWordsOfAll({{.call = "pwrite64", .path = "t"},
                                     {.call = "lseek",
                                      .path = "t",
                                      .hold_us = 300000,
                                      .delay = "delay_exit"}});
    RunningProgram running = dir.start({"job"}, held);
    const pid_t program =
        waitUntilHeld(running, opening("t"), writeAt(kDenseAt));
    ASSERT_GT(program, 0);
    ASSERT_EQ(0, ::truncate(dir.at("t").c_str(), 0));
    ASSERT_TRUE(
        waitUntilBlockedIn(program, [](const std::vector<std::uint64_t>& call) {
          return call[0] == SYS_lseek && call[3] == SEEK_DATA;
        }));
    const int fd = ::open(dir.at("t").c_str(), O_WRONLY);
    ASSERT_EQ(2, ::pwrite(fd, "zz", 2, w.at));
    ::close(fd);
    std::string changed(original.size(), '\0');
    changed.replace(kDenseAt, 2, "ab");
    changed.replace(static_cast<std::size_t>(w.at), 2, "zz");
    const RunResult r = running.wait();
    const std::vector<std::string> lines = splitLines(
        expectReportEnd(dir, r, "00030004", "Read past end of file", w.what));
    EXPECT_EQ(std::vector<std::int64_t>{}, patchOffsets(lines));
    expectExactlyTheReportedPatches(changed, "ab", "ba", lines, dir.at("t"),
                                    std::max(kDenseAt, w.at) + 2, w.what);
  }
}

INSTANTIATE_TEST_SUITE_P(StoreMethods, CutAroundAWriteTest,
                         testing::ValuesIn(forcedStoresOfTheSystem()),
                         forcedStoreName);

// --- Signal state inherited from the parent ----------------------------------

// A parent may leave SIGBUS blocked. A fault in a mapped window must still
// reach the fault guard and end as a report: the target is cut short ahead
// of the scan, inside the window it is patching, at a page's start, so that
// the next match is on a page past the end (on the page of the end, it
// would read as zeros without a fault).
TEST(InheritedMask, BlockedBusErrorStillReportsATargetCutShort) {
  ProgramDir dir;
  const std::string original = abEvery64(16 * kMiB, 16 * kMiB);
  const std::int64_t cut = std::int64_t{3} << 19;
  dir.write("t", original);
  dir.write("job", "t\nab\nba\n");
  RunSetup blocked = through(ForcedStore::kMapped, Console::kPipe);
  blocked.blocked_signals = {SIGBUS};
  RunningProgram running = dir.start({"job"}, blocked);
  ASSERT_TRUE(running.waitForOutput(patchedAt(1048586)));
  if (!systemFacts().windows && !underEmulator()) {
    EXPECT_TRUE(mapsShared(running.pid(), dir.at("t"))) << "not mapped";
  }
  ASSERT_EQ(0, ::truncate(dir.at("t").c_str(), cut));
  const RunResult r = running.wait();
  EXPECT_EQ(0, r.signal);
  const std::vector<std::string> lines = splitLines(
      expectReportEnd(dir, r, "00030004", "Read past end of file", ""));
  const std::string target = dir.read("t");
  EXPECT_EQ(static_cast<std::size_t>(cut), target.size());
  expectReportedPatchesOnly(original.substr(0, target.size()), "ab", "ba",
                            lines, target, "cut");
}

}  // namespace
}  // namespace mervane_test
