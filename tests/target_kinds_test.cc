// Targets that are not a plain, steady file: one that shrinks under the run,
// one on a full disk, a block device, a FIFO, a file system without shared
// mappings. The length never changes, every patch line is for a whole
// replacement inside the file, and each end is reported for what it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/per_offset_model.h"
#include "support/program_run.h"

namespace mervane_test {
namespace {

using namespace std::string_literals;

std::int64_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// A run that ended on a failure report: `code` and `message` close the
// console, the log holds every line before them, and the target holds
// exactly the reported replacements, each whole, and its length `size`.
void expectReportedEnd(const ProgramDir& dir, const RunResult& r,
                       const std::string& code, const std::string& message,
                       const std::string& original, const std::string& find,
                       const std::string& replace, const std::string& target,
                       std::int64_t size) {
  const std::string report = failureReport(code, message);
  EXPECT_EQ(217, r.status);
  ASSERT_GE(r.out.size(), report.size());
  EXPECT_EQ(report, r.out.substr(r.out.size() - report.size()));
  const std::string before = r.out.substr(0, r.out.size() - report.size());
  EXPECT_EQ("", firstDifference(before, dir.log())) << "the run log";

  EXPECT_EQ(size, sizeOf(target));
  const std::vector<std::int64_t> offsets = patchOffsets(splitLines(r.out));
  for (std::int64_t offset : offsets)
    ASSERT_LE(offset + static_cast<std::int64_t>(find.size()), size)
        << "a line for a patch outside the file";
  const mervane::PerOffsetResult want =
      mervane::perOffsetPatch(original, find, replace, offsets.size());
  EXPECT_EQ(offsets, want.offsets);
  std::string got(static_cast<std::size_t>(size), '\0');
  const int fd = ::open(target.c_str(), O_RDONLY);
  ASSERT_EQ(size, ::pread(fd, got.data(), got.size(), 0));
  ::close(fd);
  EXPECT_EQ("", firstDifference(want.bytes.substr(0, got.size()), got))
      << "the target after " << offsets.size() << " patches";
}

// `size` bytes of 'x', with "ab" every 64 bytes from offset `begin` + 10 up
// to `end`.
std::string abEvery64(std::int64_t size, std::int64_t end,
                      std::int64_t begin = 0) {
  std::string bytes(static_cast<std::size_t>(size), 'x');
  for (auto at = static_cast<std::size_t>(begin + 10);
       at + 2 <= static_cast<std::size_t>(end); at += 64)
    bytes.replace(at, 2, "ab");
  return bytes;
}

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// Another process changes the target while the run is held at a known
// line. The console is a pipe the test reads, so the run waits on it, a few
// thousand lines ahead at most: every change is ahead of the scan, most of
// them inside the block or window it is patching (1 MiB blocks, 16 MiB
// windows), whose copy or mapping was made before the change.
struct Change {
  const char* what;
  std::string original, find, replace;
  std::int64_t held_at;   // the patch line the run is held at
  std::int64_t cut;       // the length the file is cut to, or -1
  bool re_extend;         // and then grown back to its length, as zeros
  std::int64_t write_at;  // where `bytes` are written over the file, or -1
  std::string bytes;
  // False where only a search of the file itself can see the change: a
  // copy read before it cannot.
  bool seen_by_copies = true;
};

std::vector<Change> changes() {
  using namespace std::string_literals;
  const std::string ab16 = abEvery64(16 * kMiB, 16 * kMiB);
  // A pending "abb" that another process turns into "Xab": the match one
  // byte later is what the file holds now.
  std::string pending_abb = abEvery64(2 * kMiB, 2 * kMiB);
  pending_abb[1572874 + 2] = 'b';
  return {
      {"cut mid-page in the block being patched", ab16, "ab", "ba", 1048586,
       3 * kMiB / 2 + 1001, false, -1, ""},
      {"cut on a page edge: the search faults inside the mapping", ab16, "ab",
       "ba", 1048586, 3 * kMiB / 2, false, -1, ""},
      {"cut one page before the end of the block being patched",
       abEvery64(17 * kMiB, 17 * kMiB, 15 * kMiB), "ab", "ba", 15 * kMiB + 10,
       16 * kMiB - 4096, false, -1, ""},
      {"cut in a block not yet read", abEvery64(20 * kMiB, 2 * kMiB), "ab",
       "ba", 1048586, 18 * kMiB + 1001, false, -1, ""},
      {"cut behind the last match, once the whole file is read",
       abEvery64(kMiB, kMiB / 2), "ab", "ba", 10, 3 * kMiB / 4 + 1001, false,
       -1, ""},
      // Past the new end, the rest of the last page reads as zeros without a
      // fault, so a find string ending in NUL would match there; and the
      // match that straddles the new end must not stay half replaced.
      {"cut under a find string that ends in NUL", std::string(kMiB, '\0'),
       "\0\0\0"s, "xyz", 30000, kMiB / 2 + 2, false, -1, ""},  // 174763 * 3 + 1
      {"cut and grown back: zeros where matches were", ab16, "ab", "ba",
       1048586, 3 * kMiB / 2 + 1001, true, -1, ""},
      {"a pending abb turned into Xab", pending_abb, "ab", "ba", 1048586, -1,
       false, 1572874, "Xab"},
      {"a new match written ahead of the scan", abEvery64(2 * kMiB, 2 * kMiB),
       "ab", "ba", 1048586, -1, false, 1572874 + 32, "ab", false},
  };
}

class ChangedUnderTheRun : public testing::TestWithParam<Path> {};

TEST_P(ChangedUnderTheRun, TheRunSeesTheFileAsItIsNow) {
  for (const Change& c : changes()) {
    if (!c.seen_by_copies && GetParam() == Path::kPositioned) continue;
    ProgramDir dir;
    dir.write("t", c.original);
    dir.write("job", "t\n" + c.find + "\n" + c.replace + "\n");
    RunningProgram running =
        dir.start({"job"}, through(GetParam(), Console::kPipe));
    ASSERT_TRUE(running.waitForOutput(patchedAt(c.held_at))) << c.what;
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
    const RunResult r = running.wait();
    SCOPED_TRACE(c.what);
    if (now.size() < c.original.size()) {
      expectReportedEnd(dir, r, "00030004", "Read past end of file", c.original,
                        c.find, c.replace, dir.at("t"), c.cut);
      continue;
    }
    // Every change is ahead of the scan, so the run ends as if the file had
    // held it from the start.
    const mervane::PerOffsetResult want =
        mervane::perOffsetPatch(now, c.find, c.replace);
    std::vector<std::string> lines = {opening("job"), opening("t")};
    for (std::int64_t at : want.offsets) lines.push_back(patchedAt(at));
    lines.push_back("Done!");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", firstDifference(bannerLines() + crlfLines(lines), r.out));
    EXPECT_EQ("", firstDifference(want.bytes, dir.read("t")));
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, ChangedUnderTheRun,
                         testing::ValuesIn(pathsOfTheSystem()), pathName);

// A file system of its own, mounted at `where` for one test by a shell
// command; root only.
class ScopedMount {
 public:
  ScopedMount(const std::string& where, const std::string& command)
      : where_(where) {
    ::mkdir(where.c_str(), 0755);
    mounted_ = std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  ~ScopedMount() {
    if (mounted_ && ::umount(where_.c_str()) != 0)
      ::umount2(where_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

class FullDisk : public testing::TestWithParam<Path> {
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
    expectReportedEnd(dir, r, "00030005", "Disk Full",
                      std::string(static_cast<std::size_t>(size), '\0'),
                      "\0\0\0"s, "xyz", dir.at("disk/t"), size);
  }
};

// tmpfs gives a page at the search's read fault, so a full one faults
// there, before any store.
TEST_P(FullDisk, FullTmpfsEndsWithDiskFullAndOnlyWholeReportedPatches) {
  ProgramDir dir;
  ScopedMount disk(dir.at("disk"),
                   "mount -t tmpfs -o size=1m tmpfs " + dir.at("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  fillDisk(dir, std::int64_t{4} << 20);
}

// ext4 gives a page at the store's write fault, which a full disk fails:
// a replacement that spans a page edge must not keep its first part.
TEST_P(FullDisk, FullExt4EndsWithDiskFullAndOnlyWholeReportedPatches) {
  ProgramDir dir;
  const std::string image = dir.at("disk.img");
  ScopedMount disk(dir.at("disk"),
                   "truncate -s 2M " + image + " && mkfs.ext4 -q -F " + image +
                       " && mount -o loop " + image + " " + dir.at("disk"));
  if (!disk.mounted())
    GTEST_SKIP() << "mounting an ext4 image needs root and mkfs.ext4";
  fillDisk(dir, std::int64_t{8} << 20);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, FullDisk,
                         testing::ValuesIn(pathsOfTheSystem()), pathName);

// Runs a shell command and returns its first line of output.
std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char line[256];
    if (std::fgets(line, sizeof line, p)) out = line;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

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
  const std::string device =
      commandOutput("losetup -f --show " + dir.at("image") + " 2>/dev/null");
  if (device.empty()) GTEST_SKIP() << "no loop device could be set up";
  dir.write("job", device + "\nMARK\nmark\n");
  const RunResult r = dir.run({"job"});
  std::system(("losetup -d " + device).c_str());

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

class Paths : public testing::TestWithParam<Path> {};

// Stores through a mapping do not move a tmpfs file's modification time by
// themselves; a patched target's must move as after a write, at its first
// replacement (in case the run ends early) and again at the end.
TEST_P(Paths, PatchedTargetsModificationTimeMovesAtTheFirstPatchAndAtTheEnd) {
  ProgramDir dir;
  const std::string where = "/dev/shm";
  struct stat shm {};
  if (::stat(where.c_str(), &shm) != 0 || !S_ISDIR(shm.st_mode))
    GTEST_SKIP() << "no /dev/shm";
  const std::string target =
      where + "/mervane-mtime-" + std::to_string(::getpid()) +
      (GetParam() == Path::kMapped ? "-mapped" : "-positioned");
  {
    // Matches that all straddle a page edge, so that all are stored into
    // the mapping on the mapped path; enough lines to fill the console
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
TEST_P(Paths, SameLinesAndBytesEitherWay) {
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
TEST_P(Paths, FailedHoleQueryHasItsOwnCode) {
  if (systemFacts().windows)
    GTEST_SKIP() << "Linux only: Windows asks nothing about holes, and under "
                    "wine strace would fail wine's calls";
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  if (underEmulator())
    GTEST_SKIP() << "under an emulator strace sees the emulator's calls";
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

// Every window is searched through a mapping, and one dense with matches
// takes most of them as stores into it, later windows too: a window's
// first matches only are written. Copies, and a positioned write per
// replacement, are for what cannot be mapped.
TEST_P(Paths, EachWayStoresEveryWindowsPatchesItsOwnWay) {
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  if (underEmulator())
    GTEST_SKIP() << "under an emulator strace sees the emulator's calls";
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
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("pread64(" + fd + ", ") != std::string::npos) ++reads;
    if (line.find("pwrite64(" + fd + ", ") == std::string::npos) continue;
    const std::int64_t at = std::stoll(line.substr(line.rfind(", ") + 2));
    ++writes[std::min<std::int64_t>(at / (16 * kMiB), kWindows - 1)];
  }
  for (std::int64_t w = 0; w < kWindows; ++w) {
    if (GetParam() == Path::kMapped) {
      EXPECT_LT(writes[w], kPerWindow / 2) << "window " << w;
    } else {
      EXPECT_EQ(writes[w], kPerWindow) << "window " << w;
    }
  }
  if (GetParam() == Path::kMapped) {
    EXPECT_EQ(0u, reads);
  } else {
    // A block at a time, and each match read back before its write.
    EXPECT_EQ(40u + kWindows * kPerWindow, reads);
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, Paths,
                         testing::ValuesIn(pathsOfTheSystem()), pathName);

}  // namespace
}  // namespace mervane_test
