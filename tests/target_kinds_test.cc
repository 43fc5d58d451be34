// Targets that are not a plain file of modest size: a block device, a FIFO,
// a file system without shared mappings (each way of storing a replacement
// gives the same lines and bytes), a sparse target past 4 GiB. The length
// never changes, and each end is reported for what it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/held_call.h"
#include "support/leftovers.h"
#include "support/per_offset_model.h"
#include "support/process_view.h"
#include "support/program_run.h"
#include "support/run_checks.h"
#include "support/scratch_mount.h"
#include "support/target_files.h"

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
  EXPECT_EQ(
      "", firstDifference(mervane::perOffsetPatch(image, "MARK", "mark").bytes,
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

class Storing : public StoreMethodTest {};

// Stores through a mapping do not move a tmpfs file's modification time by
// themselves; a patched target's must move as after a write, at its first
// replacement (in case the run ends early) and again at the end.
TEST_P(Storing, PatchedTargetsModificationTimeMovesAtTheFirstPatchAndAtTheEnd) {
  ProgramDir dir;
  const std::string where = "/dev/shm";
  struct stat shm {};
  if (::stat(where.c_str(), &shm) != 0 || !S_ISDIR(shm.st_mode))
    GTEST_SKIP() << "no /dev/shm";
  const std::string target =
      nameOfThisProcess(where, "mtime") +
      (GetParam() == StoreMethod::kMapped ? "mapped" : "positioned");
  {
    // Matches that all straddle a page edge, so that all are stored into
    // the mapping when the target is mapped; enough lines to fill the console
    // pipe, so that the run is held there.
    std::string bytes(std::size_t{16} << 20, '.');
    for (std::size_t at = 4095; at + 2 <= bytes.size(); at += 4096)
      bytes.replace(at, 2, "ab");
    FILE* f = std::fopen(target.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  auto mtime = [&] {
    struct stat info {};
    ::stat(target.c_str(), &info);
    return info.st_mtime;
  };
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, target.c_str(), old_times, 0));
  dir.write("job", target + "\nab\nba\n");
  RunningProgram running =
      dir.start({"job"}, through(GetParam(), Console::kPipe));
  ASSERT_TRUE(running.waitForOutput(patchedAt(4095)));
  const time_t at_first_patch = mtime();
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, target.c_str(), old_times, 0));
  const RunResult r = running.wait();
  const time_t at_end = mtime();
  ::unlink(target.c_str());
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_GT(at_first_patch, 1000000000);
  EXPECT_GT(at_end, 1000000000);
}

// Positioned writes are what a file system without shared mappings gets: the
// same lines and bytes as stores through a mapping, matches across block edges
// included.
TEST_P(Storing, SameLinesAndBytesEitherWay) {
  ProgramDir dir;
  std::string original;
  for (int i = 0; original.size() < (std::size_t{1} << 20); ++i)
    original += i % 5 ? "abab-" : "ab";
  dir.write("t", original);
  dir.write("job", "t\nabab\nbaba\n");
  const RunResult r = dir.run({"job"}, through(GetParam()));
  const mervane::PerOffsetResult want =
      mervane::perOffsetPatch(original, "abab", "baba");
  std::vector<std::string> lines = {opening("job"), opening("t")};
  for (std::int64_t at : want.offsets) lines.push_back(patchedAt(at));
  lines.push_back("Done!");
  EXPECT_EQ("", firstDifference(bannerLines() + crlfLines(lines), r.out));
  EXPECT_EQ("", firstDifference(want.bytes, dir.read("t")));
  EXPECT_EQ(0, r.status);
}

// Whether a window may be searched through a mapping depends on the
// target's holes; a failed query about them is reported under a code of its
// own, not as the size query's. Each way asks before it maps anything.
TEST_P(Storing, FailedHoleQueryHasItsOwnCode) {
  if (systemFacts().windows)
    GTEST_SKIP() << "Linux only: Windows asks nothing about holes, and under "
                    "wine strace would fail wine's calls";
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  ProgramDir dir;
  dir.write("job", "t\nab\nba\n");
  dir.write("t", "xxab");
  RunOptions failing = through(GetParam());
  failing.wrapper = {
      "strace", "-qq",           "-o", "/dev/null",
      "-e",     "trace=fstatfs", "-e", "inject=fstatfs:error=EIO"};
  const RunResult r = dir.run({"job"}, failing);
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t")}) +
                failureReport("00030009", "Input/output error"),
            r.out);
  EXPECT_EQ(217, r.status);
  EXPECT_EQ("xxab", dir.read("t"));
}

// A window dense with matches takes most of them as stores into its
// mapping, later windows too: a window's first 256 only are written,
// whether it is searched through its mapping or in copies (read back before
// each write), which then give way to the mapping. Copies alone, and a
// positioned write per replacement, are for what cannot be mapped.
TEST_P(Storing, EachWayStoresEveryWindowsPatchesItsOwnWay) {
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  for (const WindowRead read : windowReadsOf(GetParam())) {
    SCOPED_TRACE(windowReadName(read));
    ProgramDir dir;
    constexpr std::int64_t kWindows = 3, kPerWindow = 1000;
    {
      const int fd = ::open(dir.at("t").c_str(), O_RDWR | O_CREAT, 0644);
      ASSERT_EQ(0, ::ftruncate(fd, 40 * kMiB));
      for (std::int64_t w = 0; w < kWindows; ++w)
        for (std::int64_t i = 0; i < kPerWindow; ++i)
          ASSERT_EQ(4, ::pwrite(fd, "MARK", 4, w * 16 * kMiB + kMiB + i * 64));
      ::close(fd);
    }
    dir.write("job", "t\nMARK\nmark\n");
    RunOptions traced = through(GetParam());
    traced.window_read = read;
    traced.wrapper = {"strace",
                      "-f",
                      "-qq",
                      "-o",
                      dir.at("trace.txt"),
                      "-e",
                      "trace=openat,pread64,pwrite64"};
    const RunResult r = dir.run({"job"}, traced);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(static_cast<std::size_t>(kWindows * kPerWindow),
              patchOffsets(splitLines(r.out)).size());
    const std::string trace = dir.read("trace.txt");
    const std::size_t open_at = trace.find("openat(AT_FDCWD, \"t\", ");
    ASSERT_NE(std::string::npos, open_at) << trace;
    const std::size_t eq = trace.find(" = ", open_at);
    const std::string fd = trace.substr(eq + 3, trace.find('\n', eq) - eq - 3);
    // Calls on the target's descriptor, and the positioned writes in each
    // window.
    std::size_t reads = 0;
    std::int64_t writes[kWindows] = {};
    // From the target's open on: its number may have been another file's.
    std::istringstream lines(trace.substr(open_at));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("pread64(" + fd + ", ") != std::string::npos) ++reads;
      if (line.find("pwrite64(" + fd + ", ") == std::string::npos) continue;
      const std::int64_t at = std::stoll(line.substr(line.rfind(", ") + 2));
      ++writes[std::min<std::int64_t>(at / (16 * kMiB), kWindows - 1)];
    }
    constexpr std::int64_t kWritten = 256;
    for (std::int64_t w = 0; w < kWindows; ++w) {
      if (GetParam() == StoreMethod::kMapped) {
        EXPECT_EQ(writes[w], kWritten) << "window " << w;
      } else {
        EXPECT_EQ(writes[w], kPerWindow) << "window " << w;
      }
    }
    if (read == WindowRead::kMapped) {
      EXPECT_EQ(0u, reads);
    } else if (read == WindowRead::kCopied) {
      // Blocks, and for each write a read back before it and a read of the
      // rest of its block after its line.
      EXPECT_GT(reads, static_cast<std::size_t>(kWindows * 2 * kWritten));
    } else {
      // A block at a time, and each match read back before its write.
      EXPECT_EQ(40u + kWindows * kPerWindow, reads);
    }
  }
}

// The count of a window's positioned writes starts again in each window:
// 300 matches in the first take 256 writes and the rest as stores, and the
// 10 of each later window are all written.
TEST(Storing, EveryWindowWritesItsFirstMatches) {
  MERVANE_SKIP_WHERE_NO_PRELOAD_REACHES();
  if (systemFacts().windows) GTEST_SKIP() << "Windows maps no target";
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  ProgramDir dir;
  const std::int64_t matches[] = {300, 10, 10};
  {
    const int fd = ::open(dir.at("t").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(0, ::ftruncate(fd, 48 * kMiB));
    for (std::int64_t w = 0; w < 3; ++w)
      for (std::int64_t i = 0; i < matches[w]; ++i)
        ASSERT_EQ(4, ::pwrite(fd, "MARK", 4, w * 16 * kMiB + kMiB + i * 64));
    ::close(fd);
  }
  dir.write("job", "t\nMARK\nmark\n");
  RunOptions traced = through(StoreMethod::kMapped);
  traced.wrapper = {"strace", "-qq", "-o", dir.at("trace.txt"),
                    "-P",     "t",   "-e", "trace=pwrite64"};
  const RunResult r = dir.run({"job"}, traced);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(320u, patchOffsets(splitLines(r.out)).size());
  std::int64_t writes[3] = {};
  std::istringstream lines(dir.read("trace.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("pwrite64(", 0) != 0) continue;
    ++writes[std::stoll(line.substr(line.rfind(", ") + 2)) / (16 * kMiB)];
  }
  EXPECT_EQ(256, writes[0]);
  EXPECT_EQ(10, writes[1]);
  EXPECT_EQ(10, writes[2]);
}

// A window whose first piece's page faults say copies cost less goes on in
// copies from that piece's end, 256 KiB: a match there is the copies' first.
// A match across a page edge in the copies is stored through a mapping of
// its two pages, not written, and the next one too: the copies go on
// storing so, and write the rest.
TEST(Storing, CopiesTakeOverAtTheFirstPiecesEndAndStoreAcrossPageEdges) {
  MERVANE_SKIP_WHERE_NO_PRELOAD_REACHES();
  if (systemFacts().windows) GTEST_SKIP() << "Windows maps no target";
  constexpr std::int64_t kPieceEnd = 256 << 10;
  const std::int64_t page = ::sysconf(_SC_PAGESIZE);
  const std::int64_t written[] = {kPieceEnd, kPieceEnd + 3 * page + 10};
  const std::int64_t stored[] = {kPieceEnd + page - 1,
                                 kPieceEnd + 2 * page - 1};
  std::string original(kMiB, 'x');
  for (const std::int64_t at : {written[0], stored[0], stored[1], written[1]})
    original.replace(static_cast<std::size_t>(at), 2, "ab");
  ProgramDir dir;
  dir.write("t", original);
  dir.write("job", "t\nab\nba\n");
  RunOptions options = through(StoreMethod::kMapped);
  options.window_read = WindowRead::kCopied;
  const bool traced = whyStraceCannotSeeTheProgram() == nullptr;
  if (traced)
    options.wrapper = {"strace", "-qq", "-o", dir.at("trace.txt"),
                       "-P",     "t",   "-e", "trace=pread64,pwrite64,mmap"};
  const RunResult r = dir.run({"job"}, options);
  const mervane::PerOffsetResult want =
      mervane::perOffsetPatch(original, "ab", "ba");
  ASSERT_EQ(4u, want.offsets.size());
  std::vector<std::string> lines = {opening("job"), opening("t")};
  for (std::int64_t at : want.offsets) lines.push_back(patchedAt(at));
  lines.push_back("Done!");
  EXPECT_EQ(bannerLines() + crlfLines(lines), r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", firstDifference(want.bytes, dir.read("t")));
  if (!traced) return;
  // The offsets the calls name: the last of their arguments.
  std::vector<std::int64_t> reads, writes, two_page_maps;
  std::istringstream trace(dir.read("trace.txt"));
  for (std::string line; std::getline(trace, line);) {
    const std::size_t close = line.find(')');
    const std::size_t comma = line.rfind(", ", close);
    if (close == std::string::npos || comma == std::string::npos) continue;
    const std::int64_t at = std::stoll(line.substr(comma + 2), nullptr, 0);
    if (line.rfind("pread64(", 0) == 0) reads.push_back(at);
    if (line.rfind("pwrite64(", 0) == 0) writes.push_back(at);
    if (line.rfind("mmap(NULL, ", 0) == 0 &&
        line.find("MAP_SHARED") != std::string::npos &&
        std::stoll(line.substr(11)) <= 2 * page)
      two_page_maps.push_back(at);
  }
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(kPieceEnd, reads.front()) << "copies began elsewhere";
  EXPECT_EQ(std::vector<std::int64_t>(std::begin(written), std::end(written)),
            writes);
  EXPECT_EQ(std::vector<std::int64_t>(
                {stored[0] / page * page, stored[1] / page * page}),
            two_page_maps);
}

// With no preload to choose for it, the page faults of each window's first
// piece choose: a file just written in 64 KiB writes is held in small folios,
// which take more faults than copies cost, and each window goes on in copies
// from its first piece's end; a file read from disk, dropped from the page
// cache, takes a major fault there, and its first window is searched
// through its mapping.
TEST(WindowRead,
     RealPageFaultsChooseCopiesWhenJustWrittenAndTheMappingFromDisk) {
  if (systemFacts().windows) GTEST_SKIP() << "Windows maps no target";
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  constexpr std::int64_t kWindow = 16 * kMiB, kWindows = 3;
  ProgramDir dir;
  {
    const int fd = ::open(dir.at("t").c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string chunk(64 << 10, 'x');
    for (std::int64_t at = 0; at < kWindows * kWindow;
         at += static_cast<std::int64_t>(chunk.size()))
      ASSERT_EQ(static_cast<ssize_t>(chunk.size()),
                ::write(fd, chunk.data(), chunk.size()));
    ::close(fd);
  }
  dir.write("job", "t\nab\nba\n");
  // The first offset read in copies in each window, or -1.
  const auto firstReadIn = [&] {
    RunOptions traced;
    traced.wrapper = {"strace", "-qq", "-o", dir.at("trace.txt"),
                      "-P",     "t",   "-e", "trace=pread64"};
    const RunResult r = dir.run({"job"}, traced);
    EXPECT_EQ(0, r.status) << r.out;
    std::vector<std::int64_t> first(kWindows, -1);
    std::istringstream lines(dir.read("trace.txt"));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("pread64(", 0) != 0) continue;
      const std::int64_t at =
          std::stoll(line.substr(line.rfind(", ", line.find(')')) + 2));
      std::int64_t& window = first[static_cast<std::size_t>(at / kWindow)];
      if (window < 0) window = at;
    }
    return first;
  };
  const std::vector<std::int64_t> just_written = firstReadIn();
  for (std::int64_t w = 0; w < kWindows; ++w)
    EXPECT_EQ(w * kWindow + (256 << 10),
              just_written[static_cast<std::size_t>(w)])
        << "window " << w << " of a file just written";

  struct statfs system {};
  ASSERT_EQ(0, ::statfs(dir.path().c_str(), &system));
  if (system.f_type == TMPFS_MAGIC)
    GTEST_SKIP() << "the temporary folder is a tmpfs: no file there is read "
                    "from disk";
  const int fd = ::open(dir.at("t").c_str(), O_RDONLY);
  ASSERT_EQ(0, ::fdatasync(fd));
  ASSERT_EQ(0, ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED));
  // Which of the first window's pages the page cache still holds.
  void* const mapped = ::mmap(nullptr, 256 << 10, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(MAP_FAILED, mapped);
  std::vector<unsigned char> held(
      static_cast<std::size_t>((256 << 10) / ::sysconf(_SC_PAGESIZE)));
  ASSERT_EQ(0, ::mincore(mapped, 256 << 10, held.data()));
  ::munmap(mapped, 256 << 10);
  ::close(fd);
  if (held[0] & 1) GTEST_SKIP() << "the page cache kept the file";
  EXPECT_EQ(-1, firstReadIn()[0]) << "the first window of a file from disk";
}

// A match that ends on the file's last byte, stored across a page edge, with
// a find string that ends in NUL: the file ends where the store does, which
// is not a cut.
TEST_P(Storing, AStoreThatEndsTheFileIsNoCut) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::string original =
      std::string(page - 1, '.') + std::string("b\0", 2);
  ProgramDir dir;
  dir.write("t", original);
  dir.write("job", "t\n" + std::string("b\0", 2) + "\nXY\n");
  RunOptions options = through(GetParam());
  const bool traced = GetParam() == StoreMethod::kMapped && haveStrace() &&
                      !underEmulator() && !systemFacts().windows;
  if (traced)
    options.wrapper = {"strace", "-qq", "-o", dir.at("trace.txt"),
                       "-P",     "t",   "-e", "trace=pwrite64"};
  const RunResult r = dir.run({"job"}, options);
  EXPECT_EQ(
      bannerLines() +
          crlfLines({opening("job"), opening("t"),
                     patchedAt(static_cast<std::int64_t>(page - 1)), "Done!"}),
      r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("",
            firstDifference(std::string(page - 1, '.') + "XY", dir.read("t")));
  // Stored, not written: it spans a page edge.
  if (traced) {
    EXPECT_EQ(std::string::npos, dir.read("trace.txt").find("pwrite64("));
  }
}

INSTANTIATE_TEST_SUITE_P(StoreMethods, Storing,
                         testing::ValuesIn(storeMethodsOfTheSystem()),
                         storeMethodName);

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
  MERVANE_SKIP_WHERE_NO_PRELOAD_REACHES();
  const ScratchMount tmpfs("");
  SKIP_UNLESS_MAPPED_TMPFS(tmpfs);
  std::string page_edge(kMiB, 'x');
  page_edge.replace(4095, 2, "ab");
  page_edge.replace(100000, 2, "ab");
  const struct {
    const char* what;
    std::string data;
    std::int64_t size;  // the rest up to it is the hole
    StoreMethod method;
  } cases[] = {
      {"a hole after 16 MiB of data",
       abEvery64(16 * kMiB, 16 * kMiB, 16 * kMiB - 4096), 32 * kMiB,
       StoreMethod::kMapped},
      {"a window grown dense before the hole",
       abEvery64(kMiB, kMiB, kMiB - std::int64_t{300} * 64), 2 * kMiB,
       StoreMethod::kMapped},
      {"a page-edge match, shared mappings refused", page_edge, 2 * kMiB,
       StoreMethod::kPositioned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = tmpfs.at("t");
    writeFile(target, c.data);
    ASSERT_EQ(0, ::truncate(target.c_str(), c.size));
    const std::int64_t blocks = allocatedBlocks(target);
    ProgramDir dir;
    dir.write("job", target + "\nab\nba\n");
    const RunResult r = dir.run({"job"}, through(c.method));
    const mervane::PerOffsetResult want =
        mervane::perOffsetPatch(c.data, "ab", "ba");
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
  MERVANE_SKIP_WHERE_NO_PRELOAD_REACHES();
  const ScratchMount tmpfs("");
  SKIP_UNLESS_MAPPED_TMPFS(tmpfs);
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  const std::string target = tmpfs.at("t");
  writeFile(target, "xxab");
  ProgramDir dir;
  dir.write("job", target + "\nab\nba\n");
  // The target's second lseek: the first takes its size.
  RunOptions failing = through(StoreMethod::kMapped);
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
// mapping, the last one, which ends at the file's end, too: no copies.
TEST(Tmpfs, AHoleFreeTargetsLastWindowIsMapped) {
  MERVANE_SKIP_WHERE_NO_PRELOAD_REACHES();
  const ScratchMount tmpfs("");
  SKIP_UNLESS_MAPPED_TMPFS(tmpfs);
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  for (const std::int64_t size : {kMiB, 17 * kMiB}) {
    const std::string target = tmpfs.at("t");
    writeFile(target, abEvery64(size, size, size - 4096));
    ProgramDir dir;
    dir.write("job", target + "\nab\nba\n");
    RunOptions traced = through(StoreMethod::kMapped);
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
  MERVANE_SKIP_WHERE_NO_PRELOAD_REACHES();
  const ScratchMount tmpfs("");
  SKIP_UNLESS_MAPPED_TMPFS(tmpfs);
  const std::string target = tmpfs.at("t");
  std::string original(17 * kMiB, 'x');
  for (std::size_t at = 10; at < 2 * kMiB; at += 64) original[at] = 'q';
  writeFile(target, original);
  ProgramDir dir;
  dir.write("job", target + "\nq\nQ\n");
  RunningProgram running =
      dir.start({"job"}, through(StoreMethod::kMapped, Console::kPipe));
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
  MERVANE_SKIP_WHERE_NO_PRELOAD_REACHES();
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
    RunOptions options = through(StoreMethod::kMapped, Console::kPipe);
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
