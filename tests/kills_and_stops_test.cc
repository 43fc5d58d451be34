// Runs ended from outside: killed at random points, stopped by a signal in
// the middle of the scan, while the job file is read, or while a report
// waits on a full console. The console says what happened, every patch line
// on it is in the file, and the target holds the reported patches or one
// more, each whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/expected_text.h"
#include "harness/held_call.h"
#include "harness/process_view.h"
#include "harness/program_run.h"
#include "harness/run_checks.h"
#include "harness/target_files.h"

namespace mervane_test {
namespace {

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
      std::this_thread::sleep_for(std::chrono::microseconds(
          rng() % static_cast<unsigned>(c.max_delay_us)));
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

// Runs "ab" -> "ba" on busyTarget(), sends `signal_number` once the line for
// offset 20000 is out, and waits for the end. The console is a pipe the
// test reads, so the run is held at a known line when the signal comes; the
// store is through a mapping, so the fault guard's handler is in place: the
// program maps a window so dense with matches by its own choice.
RunSetup pipeConsole() {
  RunSetup options;
  options.console = Console::kPipe;
  return options;
}

RunResult signalMidRun(const ProgramDir& dir, int signal_number,
                       const RunSetup& options = pipeConsole()) {
  dir.write("t", busyTarget());
  dir.write("job", "t\nab\nba\n");
  RunningProgram running = dir.start({"job"}, options);
  EXPECT_TRUE(running.waitForOutput(patchedAt(20000)));
  if (!systemFacts().windows && !underEmulator()) {
    EXPECT_TRUE(mapsShared(running.pid(), dir.at("t"))) << "not mapped";
  }
  ::kill(running.pid(), signal_number);
  return running.wait();
}

// What a stop in the middle of signalMidRun's scan leaves: the run stopped
// between two replacements, wrote out its log, and ended by the same signal
// itself (on Windows, with Ctrl-C's status), so the shell sees it as such.
void expectStoppedMidRun(const ProgramDir& dir, const RunResult& r,
                         int signal_number, const std::string& what) {
  EXPECT_EQ("", systemFacts().stopEndMismatch(r, signal_number)) << what;
  EXPECT_EQ("", r.err) << what;
  const std::vector<std::string> lines = splitLines(r.out);
  EXPECT_LT(patchOffsets(lines).size(), 150000u) << what << ": not stopped";
  EXPECT_EQ("", firstDifference(r.out, dir.log())) << what;
  expectReportedPatchesOnly(busyTarget(), "ab", "ba", lines, dir.read("t"),
                            what);
}

TEST(Stop, SignalMidRunKeepsTheLogWholeAndEndsByThatSignal) {
  for (int signal_number : systemFacts().stop_signals) {
    ProgramDir dir;
    const RunResult r = signalMidRun(dir, signal_number);
    expectStoppedMidRun(dir, r, signal_number,
                        "signal " + std::to_string(signal_number));
  }
}

// Ctrl-Break stops a run as Ctrl-C does. Each is sent as the system sends
// it, by a thread it starts in the program at its routine for console
// events, which runs the program's handler; Ctrl-C beside it shows that
// this way reaches the handler at all.
TEST(Stop, CtrlBreakStopsTheRunAsCtrlCDoes) {
  if (!systemFacts().windows)
    GTEST_SKIP() << "Windows only: Linux has no console events";
  for (const auto& [event, what] :
       {std::pair{0, "Ctrl-C"}, std::pair{1, "Ctrl-Break"}}) {
    ProgramDir dir;
    dir.write("t", busyTarget());
    dir.write("job", "t\nab\nba\n");
    RunSetup options = pipeConsole();
    options.console_event = event;
    // No offset before 20000 holds these digits.
    options.console_event_after = "20000";
    const RunResult r = dir.run({"job"}, options);
    expectStoppedMidRun(dir, r, SIGINT, what);
  }
}

// nohup: a hangup the parent ignores stays ignored.
TEST(Stop, SignalIgnoredByTheParentStaysIgnored) {
  ProgramDir dir;
  RunSetup nohup = pipeConsole();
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

// A stop while a console write is blocked (a full pipe whose reader does not
// read) ends the run at once, with the lines written whole in the log, and
// not when the reader drains the pipe. The pipe of one page is filled so
// that the banner fits and the next line does not; it is not read until
// the run has ended. On Windows it is a Windows pipe: the console handler,
// on its own thread, cancels the blocked write.
TEST(Stop, SignalWhileTheConsoleIsFullEndsTheRunAtOnce) {
  const bool windows = systemFacts().windows;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (int signal_number : systemFacts().stop_signals) {
    const std::string what = "signal " + std::to_string(signal_number);
    ProgramDir dir;
    dir.write("job", "t\nab\nba\n");
    dir.write("t", "xxab");
    RunSetup full;
    full.console = windows ? Console::kUnreadWindowsPipe : Console::kPipe;
    full.pipe_capacity = static_cast<int>(page);
    full.pipe_prefill = std::string(page - bannerLines().size() - 5, '.');
    full.pipe_full_at = page - 5;
    RunningProgram running = dir.start({"job"}, full);
    pid_t program = running.pid();
    std::string before;
    if (windows) {
      ASSERT_TRUE(running.waitForOutput("full\n")) << what;
      before = "full\n";
      program = processRunning(dir.exe());
      ASSERT_GT(program, 0) << what;
    } else {
      for (int waited_ms = 0;
           waited_ms < 20000 && running.unreadInPipe() < full.pipe_full_at;
           ++waited_ms)
        ::usleep(1000);
      ASSERT_EQ(full.pipe_full_at, running.unreadInPipe()) << what;
    }
    // Time to get into the write that cannot go on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(program, signal_number);
    const RunResult r = waitOrKill(running, 10);
    if (windows) ::kill(program, SIGKILL);  // if it is still held
    EXPECT_EQ("", systemFacts().stopEndMismatch(r, signal_number)) << what;
    EXPECT_EQ(before + full.pipe_prefill + bannerLines(), r.out) << what;
    EXPECT_EQ(bannerLines(), dir.log()) << what;
    EXPECT_EQ("xxab", dir.read("t")) << what;
  }
}

// Whether a call is the console's wait: the write itself where it blocks,
// else the poll for room (aarch64 has only ppoll).
std::function<bool(const std::vector<std::uint64_t>&)> waitsOnTheConsole(
    bool blocking) {
  return [blocking](const std::vector<std::uint64_t>& call) {
    if (blocking) return call[0] == SYS_write && call[1] == 1;
#ifdef SYS_poll
    if (call[0] == SYS_poll) return true;
#endif
    return call[0] == SYS_ppoll;
  };
}

// The same with the job file a FIFO whose writer has sent the target's line
// and nothing more: the console is full at the target's opening line, and a
// stop in that write ends the run there, never waiting for the rest of the
// job. With a console that does not block, the run waits in poll, which the
// stop must end likewise.
TEST(Stop, SignalWhileTheConsoleIsFullAndTheJobFileSendsNothingMore) {
  if (systemFacts().windows)
    GTEST_SKIP() << "wine finds no attributes of a FIFO: the job file would "
                    "be \"File not found!\"";
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::string before_target = bannerLines() + crlfLines({opening("job")});
  for (Console console : {Console::kPipe, Console::kNonBlockingPipe}) {
    const bool blocking = console == Console::kPipe;
    for (int signal_number : systemFacts().stop_signals) {
      const std::string what =
          std::string(blocking ? "blocking" : "non-blocking") +
          " console, signal " + std::to_string(signal_number);
      ProgramDir dir;
      dir.write("target", "xxab");
      ASSERT_EQ(0, ::mkfifo(dir.at("job").c_str(), 0644));
      // Open both ways, so that neither this open nor the program's waits
      // for the other end; the writer stays until the run has ended.
      const int fifo = ::open(dir.at("job").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fifo, 0);
      // Longer than a byte-order mark, so that the reader, which reads
      // until a mark could be whole, has the line without waiting.
      ASSERT_EQ(7, ::write(fifo, "target\n", 7));
      RunSetup full;
      full.console = console;
      full.pipe_capacity = static_cast<int>(page);
      full.pipe_prefill = std::string(page - before_target.size() - 5, '.');
      full.pipe_full_at = page - 5;
      RunningProgram running = dir.start({"job"}, full);
      if (underEmulator()) {
        // The emulator's calls would show: only wait for the full console.
        for (int waited_ms = 0;
             waited_ms < 20000 && running.unreadInPipe() < full.pipe_full_at;
             ++waited_ms)
          ::usleep(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      } else {
        ASSERT_TRUE(
            waitUntilBlockedIn(running.pid(), waitsOnTheConsole(blocking)))
            << what << ": not held in the console's "
            << (blocking ? "write" : "poll");
      }
      ASSERT_EQ(full.pipe_full_at, running.unreadInPipe()) << what;
      int unread = -1;
      ASSERT_EQ(0, ::ioctl(fifo, FIONREAD, &unread));
      EXPECT_EQ(0, unread) << what << ": the target's line was not read";
      ::kill(running.pid(), signal_number);
      const RunResult r = waitOrKill(running, 1);
      ::close(fifo);
      EXPECT_EQ("", systemFacts().stopEndMismatch(r, signal_number)) << what;
      EXPECT_EQ(full.pipe_prefill + before_target, r.out) << what;
      EXPECT_EQ(before_target, dir.log()) << what;
      EXPECT_EQ("xxab", dir.read("target")) << what;
    }
  }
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
TEST(Stop, LongScanWithNoMatchesStopsBetweenWindowsOrBlocks) {
  for (const RunWay& way : waysThatReach()) {
    ProgramDir dir;
    {
      const int fd = ::open(dir.at("t").c_str(), O_RDWR | O_CREAT, 0644);
      ASSERT_EQ(0, ::ftruncate(fd, std::int64_t{64} << 30));
      ::close(fd);
    }
    dir.write("job", "t\nab\nba\n");
    RunningProgram running = dir.start({"job"}, way.options);
    ASSERT_TRUE(running.waitForOutput(opening("t")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(running.pid(), SIGTERM);
    const RunResult r = running.wait();
    const auto took = std::chrono::steady_clock::now() - signalled;
    const std::string& what = way.name;
    EXPECT_EQ(128 + SIGTERM, r.status) << what;
    EXPECT_EQ(std::string::npos, r.out.find("Done!")) << what;
    EXPECT_LT(took, std::chrono::seconds(4)) << what;
  }
}

// Copies are read a 1 MiB block at a time, and a stop is acted on between
// blocks, not only between 16 MiB windows. strace holds each read of the
// target for a while; the stop comes while the third is held, and the trace
// shows that read as the last one: 0, 1 and 2 MiB, of a block and the one
// byte that a match across its end would need.
TEST(Stop, PositionedScanStopsWithinOneBlock) {
  MERVANE_SKIP_WHERE_NO_PRELOAD_REACHES();
  if (systemFacts().windows)
    GTEST_SKIP() << "Linux only: under wine, strace would hold wine's calls";
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  ProgramDir dir;
  {
    const int fd = ::open(dir.at("t").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(0, ::ftruncate(fd, 32 * kMiB));
    ::close(fd);
  }
  dir.write("job", "t\nab\nba\n");
  RunSetup held = through(ForcedStore::kPositioned);
  held.wrapper = straceWords({.call = "pread64",
                              .path = dir.at("t"),
                              .hold_us = 300000,
                              .trace = dir.at("trace.txt")});
  RunningProgram running = dir.start({"job"}, held);
  const pid_t program = waitUntilHeld(
      running, opening("t"), [](const std::vector<std::uint64_t>& call) {
        return call[0] == SYS_pread64 && call[4] == 2 * kMiB;
      });
  ASSERT_GT(program, 0);
  ::kill(program, SIGTERM);
  const RunResult r = running.wait();
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t")}), r.out);
  EXPECT_EQ(r.out, dir.log());
  std::vector<std::string> reads;
  std::istringstream trace(dir.read("trace.txt"));
  std::string last;
  for (std::string line; std::getline(trace, line); last = line) {
    if (line.rfind("pread64(", 0) != 0) continue;
    const std::size_t count_at = line.find(", 1048577, ");
    reads.push_back(count_at == std::string::npos
                        ? line
                        : line.substr(count_at + 11, line.find(')', count_at) -
                                                         count_at - 11));
  }
  EXPECT_EQ((std::vector<std::string>{"0", "1048576", "2097152"}), reads);
  EXPECT_EQ("+++ killed by SIGTERM +++", last);
}

bool writingTheConsole(const std::vector<std::uint64_t>& call) {
  return call[0] == SYS_write && call[1] == 1;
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
    RunSetup options = pipeConsole();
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

}  // namespace
}  // namespace mervane_test
