// How the program reads each window of a target (through its mapping or in
// copies) and stores each replacement (through the mapping or with a
// positioned write), each way forced in turn by a preload: the lines and
// bytes are the same whichever way is taken, and each way is taken where it
// should be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "harness/expected_text.h"
#include "harness/leftovers.h"
#include "harness/per_offset_model.h"
#include "harness/program_run.h"
#include "harness/target_files.h"

namespace mervane_test {
namespace {

class Storing : public ForcedStoreTest {};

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
      (GetParam() == ForcedStore::kMapped ? "mapped" : "positioned");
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
  const PerOffsetResult want = perOffsetPatch(original, "abab", "baba");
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
  RunSetup failing = through(GetParam());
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
  // Its point is each way as forced.
  MERVANE_SKIP_WHERE_NO_PRELOAD_REACHES();
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  for (const ForcedRead read : forcedReadsOf(GetParam())) {
    SCOPED_TRACE(forcedReadName(read));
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
    RunSetup traced = through(GetParam());
    traced.forced_read = read;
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
      if (GetParam() == ForcedStore::kMapped) {
        EXPECT_EQ(writes[w], kWritten) << "window " << w;
      } else {
        EXPECT_EQ(writes[w], kPerWindow) << "window " << w;
      }
    }
    if (read == ForcedRead::kMapped) {
      EXPECT_EQ(0u, reads);
    } else if (read == ForcedRead::kCopied) {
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
  RunSetup traced = through(ForcedStore::kMapped);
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
  RunSetup options = through(ForcedStore::kMapped);
  options.forced_read = ForcedRead::kCopied;
  const bool traced = whyStraceCannotSeeTheProgram() == nullptr;
  if (traced)
    options.wrapper = {"strace", "-qq", "-o", dir.at("trace.txt"),
                       "-P",     "t",   "-e", "trace=pread64,pwrite64,mmap"};
  const RunResult r = dir.run({"job"}, options);
  const PerOffsetResult want = perOffsetPatch(original, "ab", "ba");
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
    RunSetup traced;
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
  RunSetup options = through(GetParam());
  const bool traced = GetParam() == ForcedStore::kMapped && haveStrace() &&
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
                         testing::ValuesIn(forcedStoresOfTheSystem()),
                         forcedStoreName);

}  // namespace
}  // namespace mervane_test
