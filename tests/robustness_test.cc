// Whatever cuts a run short -- a failing call, a kill, a second run, missing
// rights -- the console says what happened, every patch line on it is in the
// file, and no byte outside a matched window changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "patch/per_offset_model.h"
#include "program_run.h"

namespace mervane_test {
namespace {

bool isPrefix(const std::vector<std::string>& prefix,
              const std::vector<std::string>& whole) {
  return prefix.size() <= whole.size() &&
         std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// The target holds exactly the reported patches, or one more: the run may
// end between a write and its line.
void expectReportedPatchesOnly(const std::string& original,
                               const std::string& find,
                               const std::string& replace,
                               const std::vector<std::string>& console,
                               const std::string& target,
                               const std::string& what) {
  const std::vector<std::int64_t> reported = patchOffsets(console);
  const mervane::PerOffsetResult exact =
      mervane::perOffsetPatch(original, find, replace, reported.size());
  EXPECT_EQ(exact.offsets, reported) << what;
  const mervane::PerOffsetResult one_more =
      mervane::perOffsetPatch(original, find, replace, reported.size() + 1);
  EXPECT_TRUE(target == exact.bytes || target == one_more.bytes) << what;
}

// "An unhandled exception occurred at $" + eight upper-case hex digits + " :"
bool isReportHead(const std::string& line) {
  const std::string head = "An unhandled exception occurred at $";
  if (line.size() != head.size() + 10 || line.rfind(head, 0) != 0 ||
      line.substr(head.size() + 8) != " :")
    return false;
  return line.find_first_not_of("0123456789ABCDEF", head.size()) ==
         head.size() + 8;
}

bool haveStrace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// --- Fault injection ---------------------------------------------------------

const std::string kFind = "ab", kReplace = "ba";
const std::string kOriginal = "xxabbyyab-ab";

struct Injection {
  std::string call;
  std::string fault;  // what strace makes the call return: error=E or retval=N
  int nth;            // counted over the whole process, loader included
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
// block is mapped); a refused mapping means positioned writes.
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

// Every call the program makes once main() has begun, in order. The first
// thing main() does is fcntl(0, F_GETFD); what comes before is the loader's
// (and, in sanitizer builds, the runtime's).
std::vector<Injection> programCalls(const ProgramDir& dir, Path path) {
  RunOptions traced = through(path);
  traced.wrapper = {"strace", "-qq", "-o", dir.at("trace.txt")};
  const RunResult clean = dir.run({"job"}, traced);
  EXPECT_EQ(0, clean.status);
  std::istringstream trace(dir.read("trace.txt"));
  std::map<std::string, int> seen;
  std::vector<std::string> target_maps;
  std::vector<Injection> calls;
  bool in_main = false;
  for (std::string line; std::getline(trace, line);) {
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos || line[0] == '-' || line[0] == '+')
      continue;
    const std::string name = line.substr(0, paren);
    if (line.rfind("fcntl(0, F_GETFD", 0) == 0) in_main = true;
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
      calls.push_back({name, fault, nth});
  }
  return calls;
}

class FaultInjection : public testing::TestWithParam<Path> {};

TEST_P(FaultInjection, EveryIoCallFailingEndsTheRunCleanly) {
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  if (underEmulator())
    GTEST_SKIP() << "under an emulator strace sees the emulator's calls, "
                    "not the program's";
  ProgramDir dir;
  dir.write("job", "t\n" + kFind + "\n" + kReplace + "\n");
  dir.write("t", kOriginal);
  const RunResult clean = dir.run({"job"}, through(GetParam()));
  ASSERT_EQ(0, clean.status);
  const std::vector<std::string> clean_lines = splitLines(clean.out);
  const std::string clean_target = dir.read("t");
  ASSERT_EQ(mervane::perOffsetPatch(kOriginal, kFind, kReplace).bytes,
            clean_target);
  dir.write("t", kOriginal);
  const std::vector<Injection> calls = programCalls(dir, GetParam());
  ASSERT_GT(calls.size(), 20u);

  std::map<std::string, std::map<std::string, int>> outcomes;
  for (const Injection& call : calls) {
    dir.write("t", kOriginal);
    // A run that cannot open or empty its log leaves the last one alone.
    std::remove(dir.at("mervane.log").c_str());
    RunOptions injected = through(GetParam());
    injected.wrapper = {"strace",
                        "-qq",
                        "-o",
                        "/dev/null",
                        "-e",
                        "trace=" + call.call,
                        "-e",
                        "inject=" + call.call + ":" + call.fault +
                            ":when=" + std::to_string(call.nth)};
    const RunResult r = dir.run({"job"}, injected);
    const std::string what = call.call + " #" + std::to_string(call.nth) + " " +
                             call.fault + ": " + r.out;
    const std::vector<std::string> lines = splitLines(r.out);
    // Standard error gets the report only when standard output failed.
    const bool console_failed =
        r.status == 217 && r.out.find("$00010007") != std::string::npos;
    EXPECT_EQ(console_failed ? r.out.substr(r.out.rfind("An unhandled"))
                             : std::string(),
              r.err)
        << what;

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

INSTANTIATE_TEST_SUITE_P(BothPaths, FaultInjection,
                         testing::Values(Path::kMapped, Path::kPositioned),
                         pathName);

// --- Kill --------------------------------------------------------------------

TEST(Kill, TargetHoldsExactlyTheReportedPatchesOrOneMore) {
  ProgramDir dir;
  std::string original;
  for (int i = 0; i < 60000; ++i) original += i % 7 ? "ab" : "aab";
  dir.write("job", "t\nab\nba\n");
  std::mt19937 rng(99);
  int kills = 0, mid_run = 0;
  for (int round = 0; round < 25; ++round) {
    dir.write("t", original);
    RunningProgram running = dir.start({"job"});
    // Wait for the scan to begin half the time, so some kills land between
    // a target write and its line and some in the run's first moments.
    if (round % 2) running.waitForOutput("Patched at");
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    ::kill(running.pid(), SIGKILL);
    const RunResult r = running.wait();
    ++kills;
    const std::vector<std::string> lines = splitLines(r.out);
    const std::size_t reported = patchOffsets(lines).size();
    if (r.status == 128 + SIGKILL && reported > 0) ++mid_run;
    EXPECT_EQ("", r.err);
    expectReportedPatchesOnly(original, "ab", "ba", lines, dir.read("t"),
                              "kill round " + std::to_string(round) +
                                  " after " + std::to_string(reported) +
                                  " lines");
  }
  std::printf("%d kills, %d of them in the middle of the scan\n", kills,
              mid_run);
  EXPECT_GT(mid_run, 5);
}

// --- Stop signals ------------------------------------------------------------

// A stop in the middle of the scan: the run stops between two replacements,
// writes out its log, and ends by the same signal. The console is a pipe
// the test reads, so the run is held at a known line when the signal comes.
TEST(Stop, SignalMidRunKeepsTheLogWholeAndEndsByThatSignal) {
  std::string original;
  for (int i = 0; i < 200000; ++i) original += "ab";
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ProgramDir dir;
    dir.write("t", original);
    dir.write("job", "t\nab\nba\n");
    RunningProgram running =
        dir.start({"job"}, through(Path::kMapped, Console::kPipe));
    ASSERT_TRUE(running.waitForOutput("Patched at 20000 byte."));
    ::kill(running.pid(), signal_number);
    const RunResult r = running.wait();
    const std::string what = "signal " + std::to_string(signal_number);
    EXPECT_EQ(128 + signal_number, r.status) << what;
    EXPECT_EQ("", r.err) << what;
    const std::vector<std::string> lines = splitLines(r.out);
    EXPECT_LT(patchOffsets(lines).size(), 200000u) << what << ": not stopped";
    EXPECT_EQ("", firstDifference(r.out, dir.log())) << what;
    expectReportedPatchesOnly(original, "ab", "ba", lines, dir.read("t"), what);
  }
}

// --- Concurrent runs ---------------------------------------------------------

// A target with enough matches to keep a run busy for a while.
std::string busyTarget() {
  std::string s;
  for (int i = 0; i < 150000; ++i) s += "ab";
  return s;
}

TEST(Concurrency, SecondRunOnTheSameTargetIsDeniedAndChangesNothing) {
  ProgramDir first, second;
  first.write("t", busyTarget());
  const std::string target = first.at("t");
  first.write("job", target + "\nab\nab\n");   // rewrites in place, same bytes
  second.write("job", target + "\nab\nXY\n");  // would leave marks
  RunningProgram running = first.start({"job"});
  ASSERT_TRUE(running.waitForOutput("Patched at"));
  const RunResult denied = second.run({"job"});
  const RunResult done = running.wait();

  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening(target)}) +
                failureReport("00030002", "Access denied"),
            denied.out);
  EXPECT_EQ(217, denied.status);
  EXPECT_EQ(0, done.status) << "the first run must not have ended early";
  EXPECT_EQ("", firstDifference(busyTarget(), first.read("t")));
}

TEST(Concurrency, SecondRunOfTheSameExecutableKeepsTheFirstRunsLog) {
  ProgramDir dir;
  dir.write("t", busyTarget());
  dir.write("job", "t\nab\nab\n");
  RunningProgram running = dir.start({"job"});
  ASSERT_TRUE(running.waitForOutput("Patched at"));
  dir.write("other", "x");
  const RunResult denied = dir.run({"other"});
  const RunResult done = running.wait();

  EXPECT_EQ(failureReport("00010003", "Access denied"), denied.out);
  EXPECT_EQ(217, denied.status);
  EXPECT_EQ(0, done.status);
  EXPECT_EQ("", firstDifference(done.out, dir.log()));
}

// --- Unprivileged runs -------------------------------------------------------

TEST(Unprivileged, ReadOnlyTargetIsAccessDeniedAndUnchanged) {
  ProgramDir dir;
  dir.write("job", "t\nab\nba\n");
  dir.write("t", "abab");
  ::chmod(dir.at("t").c_str(), 0444);
  RunOptions nobody;
  nobody.unprivileged = true;
  const RunResult r = dir.run({"job"}, nobody);
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t")}) +
                failureReport("00030001", "Access denied"),
            r.out);
  EXPECT_EQ(217, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("abab", dir.read("t"));
}

TEST(Unprivileged, UnwritableExecutableFolderFailsBeforeTheBanner) {
  ProgramDir dir;
  dir.write("job", "t\nab\nba\n");
  dir.write("t", "abab");
  ::chmod(dir.path().c_str(), 0555);
  RunOptions nobody;
  nobody.unprivileged = true;
  const RunResult r = dir.run({"job"}, nobody);
  EXPECT_EQ(failureReport("00010002", "Access denied"), r.out);
  EXPECT_EQ(217, r.status);
  EXPECT_EQ("abab", dir.read("t"));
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
  const RunResult r = dir.run({"job"});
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
  std::printf("peak resident memory on a 4 GiB target: %ld KiB\n",
              r.peak_rss_kib);
  if (underEmulator())
    GTEST_SKIP() << "peak memory not checked: under an emulator it is the "
                    "emulator's";
#ifndef MERVANE_SANITIZED
  EXPECT_LT(r.peak_rss_kib, 16 * 1024);
#endif
}

}  // namespace
}  // namespace mervane_test
