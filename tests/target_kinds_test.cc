// Targets that are not a plain file of modest size: a block device, a FIFO,
// a file on tmpfs, a sparse target past 4 GiB. The length never changes, and
// each end is reported for what it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "harness/expected_text.h"
#include "harness/held_call.h"
#include "harness/leftovers.h"
#include "harness/per_offset_model.h"
#include "harness/process_view.h"
#include "harness/program_run.h"
#include "harness/run_checks.h"
#include "harness/scratch_mount.h"
#include "harness/target_files.h"

namespace mervane_test {
namespace {

TEST(BlockDevice, EveryMatchOnALoopDeviceIsPatched) {
  if (systemFacts().windows)
    GTEST_SKIP() << "Linux only: a Windows program cannot name /dev/loop*";
  if (::geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
  ProgramDir dir;
  std::string image(std::size_t{1} << 20, '.');
  const std::int64_t marks[] = {0, 511, 4094, (1 << 20) - 4};
  for (std::int64_t at : marks)
    image.replace(static_cast<std::size_t>(at), 4, "MARK");
  dir.write("image", image);
  int held = -1;
  const std::string device = attachSelfDetachingLoop(dir.at("image"), held);
  if (device.empty()) GTEST_SKIP() << "no loop device could be set up";
  dir.write("job", device + "\nMARK\nmark\n");
  const RunResult r = dir.run({"job"});
  ::close(held);

  std::vector<std::string> want = {opening("job"), opening(device)};
  for (std::int64_t at : marks) want.push_back(patchedAt(at));
  want.push_back("Done!");
  EXPECT_EQ(bannerLines() + crlfLines(want), r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", firstDifference(perOffsetPatch(image, "MARK", "mark").bytes,
                                dir.read("image")));
}

// Linux opens a FIFO and cannot size it; wine does not take it for a file.
TEST(Fifo, CannotBeSizedAndEndsAsAnIoFailure) {
  ProgramDir dir;
  ASSERT_EQ(0, ::mkfifo(dir.at("t").c_str(), 0644));
  dir.write("job", "t\nab\nba\n");
  const RunResult r = dir.run({"job"});
  const bool windows = systemFacts().windows;
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t")}) +
                (windows ? crlfLines({"File not found!"})
                         : failureReport("00030003", "Illegal seek")),
            r.out);
  EXPECT_EQ(windows ? 1 : 217, r.status);
}

// --- tmpfs -------------------------------------------------------------------

// Each test has a tmpfs of its own, where the page cache is the file's
// storage: reading a hole through a mapping gives it a page, and what is
// stored past a file's end in its last page is there when the file grows
// again. Stores through a mapping are tmpfs's own concern; Windows maps
// nothing.
#define SKIP_UNLESS_MAPPED_TMPFS(tmpfs)                                    \
  do {                                                                     \
    if (systemFacts().windows) GTEST_SKIP() << "Windows maps no target";   \
    if (!(tmpfs).mounted()) GTEST_SKIP() << "mounting a tmpfs needs root"; \
  } while (false)

void writeFile(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(content.size(), std::fwrite(content.data(), 1, content.size(), f));
  ASSERT_EQ(0, std::fclose(f));
}

std::int64_t allocatedBlocks(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(0, ::stat(path.c_str(), &info));
  return static_cast<std::int64_t>(info.st_blocks);
}

// A window with a hole in it is searched in copies, whatever the store
// method: mapped, the search's reads would give the hole pages. Its matches
// are all patched and the hole keeps no storage: 16 MiB of data and a 16
// MiB hole, where the first window's matches reach n - 1 bytes into the
// hole, so the hole check must cover them too; a window that grows dense,
// which goes on through its mapping only where that has no hole; a match
// across a page edge, stored through a mapping of its two pages, where
// shared mappings are refused, and so written.
TEST(Tmpfs, AHoleGetsNoStorageAndTheDataEveryPatch) {
  const ScratchMount tmpfs("");
  SKIP_UNLESS_MAPPED_TMPFS(tmpfs);
  std::string page_edge(kMiB, 'x');
  page_edge.replace(4095, 2, "ab");
  page_edge.replace(100000, 2, "ab");
  const struct {
    const char* what;
    std::string data;
    std::int64_t size;  // the rest up to it is the hole
    ForcedStore method;
  } cases[] = {
      {"a hole after 16 MiB of data",
       abEvery64(16 * kMiB, 16 * kMiB, 16 * kMiB - 4096), 32 * kMiB,
       ForcedStore::kMapped},
      {"a window grown dense before the hole",
       abEvery64(kMiB, kMiB, kMiB - std::int64_t{300} * 64), 2 * kMiB,
       ForcedStore::kMapped},
      // Given back to its mapping once dense, up to the window's end and
      // the n - 1 bytes past it, in the hole.
      {"a window dense with matches up to a hole at its edge",
       abEvery64(16 * kMiB, 16 * kMiB), 32 * kMiB, ForcedStore::kMapped},
      {"a page-edge match, shared mappings refused", page_edge, 2 * kMiB,
       ForcedStore::kPositioned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only a preload refuses shared mappings.
    if (c.method == ForcedStore::kPositioned) {
      if (const char* why = whyNoPreloadReachesTheProgram()) {
        std::printf("skipped \"%s\": %s\n", c.what, why);
        continue;
      }
    }
    const std::string target = tmpfs.at("t");
    writeFile(target, c.data);
    ASSERT_EQ(0, ::truncate(target.c_str(), c.size));
    const std::int64_t blocks = allocatedBlocks(target);
    ProgramDir dir;
    dir.write("job", target + "\nab\nba\n");
    const RunResult r = dir.run({"job"}, through(c.method));
    const PerOffsetResult want = perOffsetPatch(c.data, "ab", "ba");
    std::vector<std::string> lines = {opening("job"), opening(target)};
    for (std::int64_t at : want.offsets) lines.push_back(patchedAt(at));
    lines.push_back("Done!");
    EXPECT_EQ("", firstDifference(bannerLines() + crlfLines(lines), r.out));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", firstDifference(want.bytes,
                                  readFile(target).substr(0, c.data.size())));
    EXPECT_EQ(blocks, allocatedBlocks(target));
  }
}

// On tmpfs each window asks where the next hole is before it maps anything:
// that query failing has the hole query's code too, as the file system's
// query does (Storing.FailedHoleQueryHasItsOwnCode).
TEST(Tmpfs, FailedHoleSeekHasTheHoleQuerysCode) {
  const ScratchMount tmpfs("");
  SKIP_UNLESS_MAPPED_TMPFS(tmpfs);
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  const std::string target = tmpfs.at("t");
  writeFile(target, "xxab");
  ProgramDir dir;
  dir.write("job", target + "\nab\nba\n");
  // The target's second lseek: the first takes its size.
  RunSetup failing = through(ForcedStore::kMapped);
  failing.wrapper = {"strace", "-qq",
                     "-o",     dir.at("trace.txt"),
                     "-P",     target,
                     "-e",     "trace=lseek",
                     "-e",     "inject=lseek:error=EIO:when=2"};
  const RunResult r = dir.run({"job"}, failing);
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening(target)}) +
                failureReport("00030009", "Input/output error"),
            r.out);
  EXPECT_EQ(217, r.status);
  EXPECT_EQ("xxab", readFile(target));
  const std::string trace = dir.read("trace.txt");
  const std::size_t injected = trace.find("(INJECTED)");
  ASSERT_NE(std::string::npos, injected) << trace;
  const std::string line = trace.substr(trace.rfind('\n', injected) + 1,
                                        injected - trace.rfind('\n', injected));
  EXPECT_NE(std::string::npos, line.find(", SEEK_HOLE)")) << trace;
}

// With no hole in it, every window of a tmpfs target is searched through a
// mapping, the last one, which ends at the file's end, too: no copies. Each
// window is dense with matches, so that the program keeps its mapping by
// its own choice as well.
TEST(Tmpfs, AHoleFreeTargetsLastWindowIsMapped) {
  const ScratchMount tmpfs("");
  SKIP_UNLESS_MAPPED_TMPFS(tmpfs);
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  for (const std::int64_t size : {kMiB, 17 * kMiB}) {
    const std::string target = tmpfs.at("t");
    writeFile(target, abEvery64(size, size));
    ProgramDir dir;
    dir.write("job", target + "\nab\nba\n");
    RunSetup traced = through(ForcedStore::kMapped);
    traced.wrapper = {"strace", "-qq",  "-o", dir.at("trace.txt"),
                      "-P",     target, "-e", "trace=mmap,pread64"};
    const RunResult r = dir.run({"job"}, traced);
    EXPECT_EQ(0, r.status) << r.out;
    const std::string trace = dir.read("trace.txt");
    std::size_t maps = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("MAP_SHARED") != std::string::npos) ++maps;
      EXPECT_EQ(std::string::npos, line.find("pread64(")) << size;
    }
    EXPECT_EQ(static_cast<std::size_t>((size - 1) / (16 * kMiB) + 1), maps)
        << trace;
  }
}

// A cut to a window's edge, under a one-byte find string whose windows do
// not overlap, leaves the next window's hole query past the end: that is a
// target cut short, not a failed query.
TEST(Tmpfs, CutToAWindowsEdgeIsReadPastEnd) {
  const ScratchMount tmpfs("");
  SKIP_UNLESS_MAPPED_TMPFS(tmpfs);
  const std::string target = tmpfs.at("t");
  std::string original(17 * kMiB, 'x');
  for (std::size_t at = 10; at < 2 * kMiB; at += 64) original[at] = 'q';
  writeFile(target, original);
  ProgramDir dir;
  dir.write("job", target + "\nq\nQ\n");
  RunningProgram running =
      dir.start({"job"}, through(ForcedStore::kMapped, Console::kPipe));
  ASSERT_TRUE(running.waitForOutput(patchedAt(10)));
  ASSERT_EQ(0, ::truncate(target.c_str(), 16 * kMiB));
  const RunResult r = running.wait();
  const std::vector<std::string> lines = splitLines(
      expectReportEnd(dir, r, "00030004", "Read past end of file", ""));
  EXPECT_EQ(static_cast<std::size_t>(2 * kMiB / 64),
            patchOffsets(lines).size());
  expectExactlyTheReportedPatches(original, "q", "Q", lines, target, 16 * kMiB,
                                  "cut to 16 MiB");
}

// A store through the mapping that a cut runs through, past the window's
// first matches (which are written): its bytes inside the file are undone,
// and those past the new end, in the page that holds the end, must read as
// zeros when the file grows again, as after any cut. A match the search
// finds past the end reads as zeros there, so its find string ends in them;
// a cut that lands between the search and the store, while strace holds the
// store's time stamp (the first store moves it), runs through find bytes
// that are not zeros, which the undo must not put back past the end.
TEST(Tmpfs, AStoreCutThroughLeavesZerosPastTheNewEnd) {
  using namespace std::string_literals;
  const ScratchMount tmpfs("");
  SKIP_UNLESS_MAPPED_TMPFS(tmpfs);
  // The first match stored, not written.
  constexpr std::int64_t kFirstStored = 10 + 64 * 256;
  const struct {
    const char* what;
    std::string find, replace;
    std::int64_t cut_match;  // the match the cut runs through, one byte in
    bool held_at_the_store;  // by strace, else on the console at a line
  } cases[] = {
      {"cut while held at a line", "ab\0"s, "ABC", 10 + 64 * 8000, false},
      {"cut while the first store is held", "abc\0"s, "ABCD", kFirstStored,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.held_at_the_store) {
      if (const char* why = whyStraceCannotSeeTheProgram()) {
        std::printf("skipped \"%s\": %s\n", c.what, why);
        continue;
      }
    }
    const std::string target = tmpfs.at("t");
    std::string original(kMiB, 'x');
    for (std::size_t at = 10; at + c.find.size() <= original.size(); at += 64)
      original.replace(at, c.find.size(), c.find);
    writeFile(target, original);
    // Through the first find byte: the rest are past the end.
    const std::int64_t cut = c.cut_match + (c.held_at_the_store ? 1 : 2);
    ProgramDir dir;
    dir.write("job", target + "\n" + c.find + "\n" + c.replace + "\n");
    RunSetup options = through(ForcedStore::kMapped, Console::kPipe);
    if (c.held_at_the_store) {
      options.console = Console::kMemory;
      options.wrapper = straceWords({.call = "utimensat", .path = target});
    }
    RunningProgram running = dir.start({"job"}, options);
    if (c.held_at_the_store) {
      ASSERT_GT(waitUntilHeld(running, opening(target),
                              [](const std::vector<std::uint64_t>& call) {
                                return call[0] == SYS_utimensat;
                              }),
                0);
      EXPECT_NE(std::string::npos,
                running.outputSoFar().find(patchedAt(kFirstStored - 64)));
    } else {
      ASSERT_TRUE(running.waitForOutput(patchedAt(10 + 64 * 1000)));
    }
    ASSERT_EQ(0, ::truncate(target.c_str(), cut));
    const RunResult r = running.wait();
    const std::vector<std::string> lines = splitLines(
        expectReportEnd(dir, r, "00030004", "Read past end of file", ""));
    expectExactlyTheReportedPatches(original, c.find, c.replace, lines, target,
                                    cut, "cut");
    ASSERT_EQ(0, ::truncate(target.c_str(), kMiB));
    const std::string grown = readFile(target);
    const std::size_t stored =
        grown.find_first_not_of('\0', static_cast<std::size_t>(cut));
    EXPECT_EQ(std::string::npos, stored)
        << "byte " << stored << " is " << static_cast<int>(grown[stored]);
  }
}

// --- Large target ------------------------------------------------------------

TEST(LargeTarget, OffsetsPast2And4GiBAndOnTheLastByte) {
  ProgramDir dir;
  const std::int64_t size = (std::int64_t{1} << 32) + 64;
  const std::int64_t marks[] = {(std::int64_t{1} << 31) - 2,
                                (std::int64_t{1} << 32) - 3, size - 4};
  {
    const int fd = ::open(dir.at("big").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(0, ::ftruncate(fd, size));
    for (std::int64_t at : marks) ASSERT_EQ(4, ::pwrite(fd, "MARK", 4, at));
    ::close(fd);
  }
  dir.write("job", "big\nMARK\nmark\n");
  RunningProgram running = dir.start({"job"});
  const PeakMemory peak = peakMemoryOf(running.pid());
  const RunResult r = running.wait();
  std::vector<std::string> want = {opening("job"), opening("big")};
  for (std::int64_t at : marks) want.push_back(patchedAt(at));
  want.push_back("Done!");
  EXPECT_EQ(bannerLines() + crlfLines(want), r.out);

  const int fd = ::open(dir.at("big").c_str(), O_RDONLY);
  struct stat info;
  ::fstat(fd, &info);
  EXPECT_EQ(size, info.st_size);
  for (std::int64_t at : marks) {
    char bytes[6] = {};
    ASSERT_EQ(4, ::pread(fd, bytes + 1, 4, at));
    if (at > 0) ::pread(fd, bytes, 1, at - 1);
    EXPECT_EQ(std::string("\0mark", 5), std::string(bytes, 5)) << at;
  }
  ::close(fd);
  std::printf(
      "peak memory on a 4 GiB target: %ld KiB resident, %ld KiB private\n",
      peak.resident_kib, peak.private_kib);
  if (underEmulator())
    GTEST_SKIP() << "peak memory not checked: under an emulator it is the "
                    "emulator's";
#ifndef MERVANE_SANITIZED
  // Resident memory counts the mapped window of the file; private memory
  // is the program's own.
  EXPECT_LT(peak.resident_kib, 80 * 1024);
  EXPECT_LT(peak.private_kib, 16 * 1024);
#endif
}

}  // namespace
}  // namespace mervane_test
