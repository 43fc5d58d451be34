// Whatever cuts a run short -- a failing call, a kill, a second run, missing
// rights -- the console says what happened, every patch line on it is in the
// file, and no byte outside a match changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/per_offset_model.h"
#include "support/program_run.h"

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

// A run that ended on the report for `code` with `message`: status 217, the
// report last, and the run log holding every line before it, which are
// returned.
std::string expectReportEnd(const ProgramDir& dir, const RunResult& r,
                            const std::string& code, const std::string& message,
                            const std::string& what) {
  const std::string report = failureReport(code, message);
  EXPECT_EQ(217, r.status) << what << "\n" << r.err;
  if (r.out.size() < report.size() ||
      r.out.compare(r.out.size() - report.size(), report.size(), report) != 0) {
    ADD_FAILURE() << what << ": the console does not end with " << report
                  << "but with "
                  << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
    return "";
  }
  const std::string before = r.out.substr(0, r.out.size() - report.size());
  EXPECT_EQ("", firstDifference(before, dir.log())) << what << ": the run log";
  return before;
}

// --- What /proc shows of a running program ---------------------------------

// What /proc shows of the system call `pid` is blocked in: its number and
// its arguments. Empty while it runs or outside a call.
std::vector<std::uint64_t> blockedCall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::vector<std::uint64_t> numbers;
  for (std::string word; in >> word;) {
    if (word == "running" || word[0] == '-') return {};
    numbers.push_back(std::strtoull(word.c_str(), nullptr, 0));
  }
  return numbers;
}

// False once `pid` has ended, even if not yet waited for.
bool isAlive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() &&
         stat[name_end + 2] != 'Z' && stat[name_end + 2] != 'X';
}

// Waits, for ten seconds at most, until `pid` is blocked in a call that
// `wanted` accepts; false if it ends first.
bool waitUntilBlockedIn(
    pid_t pid,
    const std::function<bool(const std::vector<std::uint64_t>&)>& wanted) {
  for (int waited_ms = 0; waited_ms < 10000 && isAlive(pid); ++waited_ms) {
    const std::vector<std::uint64_t> call = blockedCall(pid);
    if (call.size() >= 4 && wanted(call)) return true;
    ::usleep(1000);
  }
  return false;
}

bool writingTheConsole(const std::vector<std::uint64_t>& call) {
  return call[0] == SYS_write && call[1] == 1;
}

// True while a signal sent to `pid` waits to be taken.
bool signalPending(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
        line.find_first_not_of("0\t ", 7) != std::string::npos)
      return true;
  }
  return false;
}

// The first process that `pid` has started.
pid_t childOf(pid_t pid) {
  const std::string children = "/proc/" + std::to_string(pid) + "/task/" +
                               std::to_string(pid) + "/children";
  for (int waited_ms = 0; waited_ms < 10000; ++waited_ms) {
    std::ifstream in(children);
    pid_t child = 0;
    if (in >> child) return child;
    ::usleep(1000);
  }
  return -1;
}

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
  if (systemFacts().windows)
    GTEST_SKIP() << "Linux only: under wine, strace would fail wine's calls";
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
    std::remove(dir.at(systemFacts().log_name).c_str());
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
                         testing::ValuesIn(pathsOfTheSystem()), pathName);

// "Done!" says the replacements are on the storage: a flush that fails is
// reported in its place.
TEST(Sync, FailedFlushIsReportedInsteadOfDone) {
  if (systemFacts().windows)
    GTEST_SKIP() << "Linux only: under wine, strace would fail wine's calls";
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  for (Path path : {Path::kMapped, Path::kPositioned}) {
    ProgramDir dir;
    dir.write("job", "t\nab\nba\n");
    dir.write("t", "xxab");
    RunOptions failing = through(path);
    failing.wrapper = {"strace", "-qq",
                       "-o",     "/dev/null",
                       "-e",     "trace=fdatasync",
                       "-e",     "inject=fdatasync:error=EIO"};
    const RunResult r = dir.run({"job"}, failing);
    const std::string what = pathName({path, 0});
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

// A device with no storage to flush to, such as the null device, passes.
TEST(Sync, TargetWithNoStorageEndsDone) {
  ProgramDir dir;
  const std::string& null_device = systemFacts().null_device;
  dir.write("job", null_device + "\nab\nba\n");
  const RunResult r = dir.run({"job"});
  EXPECT_EQ(bannerLines() +
                crlfLines({opening("job"), opening(null_device), "Done!"}),
            r.out);
  EXPECT_EQ(0, r.status);
}

// --- Races -------------------------------------------------------------------

// The target's folder goes between the check that the target exists and its
// opening, which strace holds up while the test removes the folder.
TEST(Race, FolderRemovedBeforeTheTargetIsOpenedIsInvalidFilename) {
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  if (underEmulator())
    GTEST_SKIP() << "under an emulator /proc shows the emulator's calls, "
                    "not the program's";
  ProgramDir dir;
  ASSERT_EQ(0, ::mkdir(dir.at("sub").c_str(), 0755));
  dir.write("sub/t", "ab");
  dir.write("job", "sub/t\nab\nba\n");
  RunOptions held;
  // The path as the program names it: strace matches the words.
  held.wrapper = {"strace", "-qq",
                  "-o",     "/dev/null",
                  "-P",     "sub/t",
                  "-e",     "trace=openat",
                  "-e",     "inject=openat:delay_enter=1000000"};
  RunningProgram running = dir.start({"job"}, held);
  ASSERT_TRUE(running.waitForOutput(opening("sub/t")));
  const pid_t program = childOf(running.pid());
  ASSERT_GT(program, 0);
  // Only the target is opened for reading and writing.
  ASSERT_TRUE(
      waitUntilBlockedIn(program, [](const std::vector<std::uint64_t>& call) {
        return call[0] == SYS_openat && (call[3] & O_ACCMODE) == O_RDWR;
      }));
  ASSERT_EQ(0, ::unlink(dir.at("sub/t").c_str()));
  ASSERT_EQ(0, ::rmdir(dir.at("sub").c_str()));
  const RunResult r = running.wait();
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("sub/t")}),
            expectReportEnd(dir, r, "00030001", "Invalid filename", ""));
}

// --- Kill --------------------------------------------------------------------

struct KillCase {
  const char* what;
  std::string original, find, replace;
  int rounds;
  int max_delay_us;  // about as long as a run takes
};

// Dense overlapping matches; and matches that all straddle a page edge of a
// sparse target, so that each store takes two fresh pages for writing,
// where a kill at the second fault would leave half a replacement.
std::vector<KillCase> killCases() {
  std::string dense;
  for (int i = 0; i < 60000; ++i) dense += i % 7 ? "ab" : "aab";
  std::string straddling(std::size_t{2} << 20, '\0');
  for (std::size_t at = 4092; at + 8 <= straddling.size(); at += 4096)
    straddling.replace(at, 8, "<<<<>>>>");
  std::vector<KillCase> cases = {{"dense", dense, "ab", "ba", 25, 40000}};
  // Only a store through a mapping is whole here: the system checks for a
  // kill between the pages of a write, so a positioned write that spans a
  // page edge can be cut there. Windows writes every replacement. A store
  // is whole but for the few instructions between its two pages' copies,
  // which a sanitizer's checks widen enough for a kill to land there.
  bool stores_whole = !systemFacts().windows;
#ifdef MERVANE_SANITIZED
  stores_whole = false;
#endif
  if (stores_whole)
    cases.push_back({"straddling page edges", straddling, "<<<<>>>>",
                     "[[[[]]]]", 40, 10000});
  return cases;
}

// Writes `content` as a sparse file: runs of zeros are left as holes.
void writeSparse(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(content.size())));
  const std::size_t page = 4096;
  for (std::size_t at = 0; at < content.size(); at += page) {
    const std::size_t length = std::min(page, content.size() - at);
    if (content.find_first_not_of('\0', at) >= at + length) continue;
    ASSERT_EQ(
        static_cast<ssize_t>(length),
        ::pwrite(fd, content.data() + at, length, static_cast<off_t>(at)));
  }
  ::close(fd);
}

TEST(Kill, TargetHoldsExactlyTheReportedPatchesOrOneMore) {
  std::mt19937 rng(99);
  for (const KillCase& c : killCases()) {
    ProgramDir dir;
    dir.write("job", "t\n" + c.find + "\n" + c.replace + "\n");
    int kills = 0, mid_run = 0;
    for (int round = 0; round < c.rounds; ++round) {
      writeSparse(dir.at("t"), c.original);
      RunningProgram running = dir.start({"job"});
      // Wait for the scan to begin half the time, so some kills land between
      // a target write and its line and some in the run's first moments.
      if (round % 2) running.waitForOutput("Patched at");
      std::this_thread::sleep_for(
          std::chrono::microseconds(rng() % c.max_delay_us));
      ::kill(running.pid(), SIGKILL);
      const RunResult r = running.wait();
      ++kills;
      const std::vector<std::string> lines = splitLines(r.out);
      const std::size_t reported = patchOffsets(lines).size();
      if (r.status == 128 + SIGKILL && reported > 0) ++mid_run;
      EXPECT_EQ("", r.err);
      expectReportedPatchesOnly(
          c.original, c.find, c.replace, lines, dir.read("t"),
          std::string(c.what) + ", kill round " + std::to_string(round) +
              " after " + std::to_string(reported) + " lines");
    }
    std::printf("%s: %d kills, %d of them in the middle of the scan\n", c.what,
                kills, mid_run);
    EXPECT_GT(mid_run, 5) << c.what;
  }
}

// --- Stop signals ------------------------------------------------------------

// A target with enough matches to keep a run busy for a while.
std::string busyTarget() {
  std::string s;
  for (int i = 0; i < 150000; ++i) s += "ab";
  return s;
}

// Runs "ab" -> "ba" on busyTarget(), sends `signal_number` once the line for
// offset 20000 is out, and waits for the end. The console is a pipe the
// test reads, so the run is held at a known line when the signal comes; the
// store is through a mapping, so the fault guard's handler is in place.
RunResult signalMidRun(const ProgramDir& dir, int signal_number,
                       const RunOptions& options = through(Path::kMapped,
                                                           Console::kPipe)) {
  dir.write("t", busyTarget());
  dir.write("job", "t\nab\nba\n");
  RunningProgram running = dir.start({"job"}, options);
  EXPECT_TRUE(running.waitForOutput(patchedAt(20000)));
  ::kill(running.pid(), signal_number);
  return running.wait();
}

// A stop in the middle of the scan: the run stops between two replacements,
// writes out its log, and ends by the same signal itself, so the shell sees
// it as such.
TEST(Stop, SignalMidRunKeepsTheLogWholeAndEndsByThatSignal) {
  for (int signal_number : systemFacts().stop_signals) {
    ProgramDir dir;
    const RunResult r = signalMidRun(dir, signal_number);
    const std::string what = "signal " + std::to_string(signal_number);
    EXPECT_EQ("", systemFacts().stopEndMismatch(r, signal_number)) << what;
    EXPECT_EQ("", r.err) << what;
    const std::vector<std::string> lines = splitLines(r.out);
    EXPECT_LT(patchOffsets(lines).size(), 150000u) << what << ": not stopped";
    EXPECT_EQ("", firstDifference(r.out, dir.log())) << what;
    expectReportedPatchesOnly(busyTarget(), "ab", "ba", lines, dir.read("t"),
                              what);
  }
}

// nohup: a hangup the parent ignores stays ignored.
TEST(Stop, SignalIgnoredByTheParentStaysIgnored) {
  ProgramDir dir;
  RunOptions nohup = through(Path::kMapped, Console::kPipe);
  nohup.ignored_signals = {SIGHUP};
  const RunResult r = signalMidRun(dir, SIGHUP, nohup);
  EXPECT_EQ(0, r.status);
  const std::vector<std::string> lines = splitLines(r.out);
  EXPECT_EQ(150000u, patchOffsets(lines).size());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("Done!", lines.back());
}

// Only a fault in the mapping is the fault guard's: a SIGBUS sent by another
// process ends the run as it would any program.
TEST(Stop, BusErrorSentByAnotherProcessEndsTheRun) {
  if (systemFacts().windows)
    GTEST_SKIP() << "Linux only: wine makes a SIGBUS an exception";
  ProgramDir dir;
  const RunResult r = signalMidRun(dir, SIGBUS);
  EXPECT_EQ(SIGBUS, r.signal) << "status " << r.status;
  EXPECT_LT(patchOffsets(splitLines(r.out)).size(), 150000u);
}

// Waits for the end, or kills the program after `seconds`: a run that
// ignores a stop must fail its test, not hang it.
RunResult waitOrKill(RunningProgram& running, int seconds) {
  for (int waited_ms = 0; waited_ms < seconds * 1000; ++waited_ms) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(running.pid()), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == running.pid())
      break;
    ::usleep(1000);
  }
  ::kill(running.pid(), SIGKILL);  // a no-op on a process that has ended
  return running.wait();
}

// A job file whose first line never ends (the zero device), or not for a long
// while: a stop ends the run while it reads, before the target's opening line.
TEST(Stop, JobFileWithoutEndStopsWhileItIsRead) {
  ProgramDir dir;
  {
    // Sparse: it costs no room on the disk, and takes seconds to read.
    const int fd = ::open(dir.at("huge").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(0, ::ftruncate(fd, std::int64_t{64} << 30));
    ::close(fd);
  }
  std::vector<std::string> jobs = {"huge"};
  if (!systemFacts().windows) jobs.push_back("/dev/zero");  // none there
  for (const std::string& job : jobs) {
    for (int signal_number : systemFacts().stop_signals) {
      const std::string what =
          job + ", signal " + std::to_string(signal_number);
      RunningProgram running = dir.start({job});
      ASSERT_TRUE(running.waitForOutput(opening(job))) << what;
      ::kill(running.pid(), signal_number);
      const RunResult r = waitOrKill(running, 10);
      EXPECT_EQ("", systemFacts().stopEndMismatch(r, signal_number)) << what;
      EXPECT_EQ(bannerLines() + crlfLines({opening(job)}), r.out) << what;
      EXPECT_EQ(r.out, dir.log()) << what;
    }
  }
}

// With no match there is no line to notice a stop at: the scan itself
// must, between its windows and blocks. A full scan of this sparse target
// takes many seconds; a stop is acted on within one window.
TEST(Stop, LongScanWithNoMatchesStopsBetweenBlocks) {
  for (Path path : {Path::kMapped, Path::kPositioned}) {
    ProgramDir dir;
    {
      const int fd = ::open(dir.at("t").c_str(), O_RDWR | O_CREAT, 0644);
      ASSERT_EQ(0, ::ftruncate(fd, std::int64_t{64} << 30));
      ::close(fd);
    }
    dir.write("job", "t\nab\nba\n");
    RunningProgram running = dir.start({"job"}, through(path));
    ASSERT_TRUE(running.waitForOutput(opening("t")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(running.pid(), SIGTERM);
    const RunResult r = running.wait();
    const auto took = std::chrono::steady_clock::now() - signalled;
    const std::string what = pathName({path, 0});
    EXPECT_EQ(128 + SIGTERM, r.status) << what;
    EXPECT_EQ(std::string::npos, r.out.find("Done!")) << what;
    EXPECT_LT(took, std::chrono::seconds(4)) << what;
  }
}

// The failure report waits on a full console. By then the log holds every
// line before it; a stop cannot cut the report short, and a kill finds the
// log written. The target is a FIFO, which ends the run right after the
// opening lines; the console is a pipe of one page, filled so that those
// lines fit but the report does not.
TEST(BlockedReport, StopCannotCutItAndAKillFindsTheLogWritten) {
  if (underEmulator())
    GTEST_SKIP() << "under an emulator /proc shows the emulator's calls, "
                    "not the program's";
  const std::string lines =
      bannerLines() + crlfLines({opening("job"), opening("t")});
  const std::string report = failureReport("00030003", "Illegal seek");
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (int signal_number : {SIGINT, SIGKILL}) {
    const std::string what = "signal " + std::to_string(signal_number);
    ProgramDir dir;
    ASSERT_EQ(0, ::mkfifo(dir.at("t").c_str(), 0644));
    dir.write("job", "t\nab\nba\n");
    RunOptions options = through(Path::kMapped, Console::kPipe);
    options.pipe_capacity = static_cast<int>(page);
    options.pipe_prefill =
        std::string(page - lines.size() - report.size() / 2, '.');
    RunningProgram running = dir.start({"job"}, options);
    ASSERT_TRUE(waitUntilBlockedIn(running.pid(), writingTheConsole)) << what;
    EXPECT_EQ(lines, dir.log()) << what;
    ::kill(running.pid(), signal_number);
    siginfo_t info{};
    if (signal_number == SIGKILL) {
      // Dead before the console is read: else the report may yet go out.
      ::waitid(P_PID, static_cast<id_t>(running.pid()), &info,
               WEXITED | WNOWAIT);
    } else {
      // Taken, and the write blocked again.
      for (int waited_ms = 0; waited_ms < 10000 && isAlive(running.pid()) &&
                              signalPending(running.pid());
           ++waited_ms)
        ::usleep(1000);
      EXPECT_TRUE(waitUntilBlockedIn(running.pid(), writingTheConsole)) << what;
    }
    const RunResult r = running.wait();
    ASSERT_GE(r.out.size(), options.pipe_prefill.size()) << what;
    const std::string out = r.out.substr(options.pipe_prefill.size());
    if (signal_number == SIGKILL) {
      EXPECT_EQ(SIGKILL, r.signal) << what;
      EXPECT_EQ(lines, out) << what;
    } else {
      EXPECT_EQ(217, r.status) << what;
      EXPECT_EQ(lines + report, out) << what;
    }
    EXPECT_EQ(lines, dir.log()) << what;
  }
}

// --- Limits and signal state inherited from the parent ----------------------

// `size` bytes of 'x', with "ab" every 64 bytes from offset 10 up to `end`.
std::string abEvery64(std::size_t size, std::size_t end) {
  std::string bytes(size, 'x');
  for (std::size_t at = 10; at + 2 <= end; at += 64) bytes.replace(at, 2, "ab");
  return bytes;
}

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
    RunOptions limited;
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
    RunOptions limited = through(Path::kMapped, Console::kPipe);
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
    // Positioned writes to a target past the limit.
    ProgramDir dir;
    dir.write("job", job);
    const std::string target = abEvery64(std::size_t{256} << 10, 256 << 10);
    dir.write("t", target);
    RunOptions limited = through(Path::kPositioned, Console::kPipe);
    limited.max_file_size = 64 << 10;
    const RunResult r = dir.run({"job"}, limited);
    const std::vector<std::string> lines =
        splitLines(expectReportEnd(dir, r, "00030005", "Disk Full", "target"));
    EXPECT_EQ(1024u, patchOffsets(lines).size());  // the last before 64 KiB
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
    RunOptions limited;
    limited.max_address_space = limit;
    const RunResult r = dir.run({"job"}, limited);
    const std::string what = "limit " + std::to_string(limit >> 10) + " KiB";
    // The loader could not map a library, or the system could not start
    // the program at all.
    if (r.out.empty() && (r.status == 122 || r.status == 127))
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

// A parent may leave SIGBUS blocked. A fault in a mapped window must still
// reach the fault guard and end as a report: the target is cut short ahead
// of the scan, inside the window it is patching, at a page's start, so that
// the next match is on a page past the end (on the page of the end, it
// would read as zeros without a fault).
TEST(InheritedMask, BlockedBusErrorStillReportsATargetCutShort) {
  ProgramDir dir;
  const std::size_t size = std::size_t{16} << 20;
  const std::string original = abEvery64(size, size);
  const std::int64_t cut = std::int64_t{3} << 19;
  dir.write("t", original);
  dir.write("job", "t\nab\nba\n");
  RunOptions blocked = through(Path::kMapped, Console::kPipe);
  blocked.blocked_signals = {SIGBUS};
  RunningProgram running = dir.start({"job"}, blocked);
  ASSERT_TRUE(running.waitForOutput(patchedAt(1048586)));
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

// --- Concurrent runs ---------------------------------------------------------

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
                failureReport(systemFacts().target_held_code, "Access denied"),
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

  EXPECT_EQ(failureReport(systemFacts().log_held_code, "Access denied"),
            denied.out);
  EXPECT_EQ(217, denied.status);
  EXPECT_EQ(0, done.status);
  EXPECT_EQ("", firstDifference(done.out, dir.log()));
}

// --- Unprivileged runs -------------------------------------------------------

// Wine runs only for the owner of its prefix, so these need Linux.

TEST(Unprivileged, ReadOnlyTargetIsAccessDeniedAndUnchanged) {
  if (systemFacts().windows)
    GTEST_SKIP() << "not under wine, which runs only for its prefix's owner";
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
  if (systemFacts().windows)
    GTEST_SKIP() << "not under wine, which runs only for its prefix's owner";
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

// Write permission through the group or through others, on a file owned by
// another user: the run patches, and the modification time moves although
// only the owner may set it alone.
class NonOwner : public testing::TestWithParam<Path> {};

TEST_P(NonOwner, WriterPatchesAndMovesTheModificationTime) {
  if (systemFacts().windows)
    GTEST_SKIP() << "not under wine, which runs only for its prefix's owner";
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  const struct {
    const char* what;
    gid_t group;
    mode_t mode;
  } cases[] = {{"through the group", 65534, 0664}, {"through others", 0, 0666}};
  for (const auto& c : cases) {
    ProgramDir dir;
    dir.write("job", "t\nab\nba\n");
    dir.write("t", "xxab");
    ASSERT_EQ(0, ::chown(dir.at("t").c_str(), 0, c.group));
    ASSERT_EQ(0, ::chmod(dir.at("t").c_str(), c.mode));
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, dir.at("t").c_str(), old_times, 0));
    RunOptions nobody = through(GetParam());
    nobody.unprivileged = true;
    const RunResult r = dir.run({"job"}, nobody);
    EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t"),
                                         patchedAt(2), "Done!"}),
              r.out)
        << c.what;
    EXPECT_EQ(0, r.status) << c.what;
    EXPECT_EQ("xxba", dir.read("t")) << c.what;
    struct stat after {};
    ASSERT_EQ(0, ::stat(dir.at("t").c_str(), &after));
    EXPECT_GT(after.st_mtime, 1000000000) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, NonOwner,
                         testing::ValuesIn(pathsOfTheSystem()), pathName);

// --- Large target ------------------------------------------------------------

// The most private (anonymous) memory a running program held, sampled
// until it ends.
long peakPrivateKib(pid_t pid) {
  long peak = 0;
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    FILE* f = std::fopen(status.c_str(), "r");
    if (f == nullptr) return peak;
    bool running = false;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      long kib = 0;
      if (std::sscanf(line, "RssAnon: %ld", &kib) == 1) {
        running = true;  // an ended process shows no memory lines
        peak = std::max(peak, kib);
      }
    }
    std::fclose(f);
    if (!running) return peak;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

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
  const long peak_private_kib = peakPrivateKib(running.pid());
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
      r.peak_rss_kib, peak_private_kib);
  if (underEmulator())
    GTEST_SKIP() << "peak memory not checked: under an emulator it is the "
                    "emulator's";
#ifndef MERVANE_SANITIZED
  // Resident memory counts the mapped window of the file; private memory
  // is the program's own.
  EXPECT_LT(r.peak_rss_kib, 80 * 1024);
  EXPECT_LT(peak_private_kib, 16 * 1024);
#endif
}

}  // namespace
}  // namespace mervane_test
