// End-to-end tests of the built executable: exact console bytes, run log,
// exit status and target bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "harness/expected_text.h"
#include "harness/program_run.h"
#include "harness/scratch_mount.h"

namespace mervane_test {
namespace {

using namespace std::string_literals;

TEST(Run, PatchesEveryOccurrenceAndMirrorsTheConsoleInTheLog) {
  ProgramDir dir;
  dir.write("job.txt", "target.bin\r\nab\r\nba\r\n");
  dir.write("target.bin", "abb--ab\0ab"s);
  const RunResult r = dir.run({"job.txt", "ignored", "args"});
  const std::string want =
      bannerLines() +
      crlfLines({opening("job.txt"), opening("target.bin"),
                 "Patched at 0 byte.", "Patched at 1 byte.",
                 "Patched at 5 byte.", "Patched at 8 byte.", "Done!"});
  EXPECT_EQ(want, r.out);
  EXPECT_EQ(want, dir.log());
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("bba--ba\0ba"s, dir.read("target.bin"));
}

TEST(Run, DefaultJobFileIsMrvTxtInTheWorkingDirectory) {
  ProgramDir dir;
  ::mkdir(dir.at("work").c_str(), 0755);
  dir.write("work/mrv.txt", "t\nx\ny");
  dir.write("work/t", "axa");
  RunSetup in_work;
  in_work.cwd = "work";
  const RunResult r = dir.run({}, in_work);
  EXPECT_EQ(bannerLines() + crlfLines({opening("mrv.txt"), opening("t"),
                                       "Patched at 1 byte.", "Done!"}),
            r.out);
  EXPECT_EQ("aya", dir.read("work/t"));
  // The log sits beside the executable, not in the working directory.
  EXPECT_EQ(r.out, dir.log());
}

TEST(Run, StringsThatNeverOccurLeaveTheTargetAlone) {
  ProgramDir dir;
  dir.write("job", "t\nzz\nyy\n");
  dir.write("t", "abcz");
  const RunResult r = dir.run({"job"});
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t"), "Done!"}),
            r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("abcz", dir.read("t"));
}

TEST(Run, EachRunStartsAFreshLog) {
  ProgramDir dir;
  dir.write(systemFacts().log_name, std::string(5000, 'x'));
  dir.run({"first-missing"});
  const RunResult r = dir.run({"second"});
  EXPECT_EQ(bannerLines() + crlfLines({opening("second"), "File not found!"}),
            dir.log());
  EXPECT_EQ(r.out, dir.log());
}

// Every refusal: the lines after the banner, status 1, the target unchanged
// and never opened (a lock held on it would otherwise end the run with
// "Access denied").
TEST(Run, RefusesBadJobsWithStatusOne) {
  const std::string long_name(256, 'n');
  const std::string cut_opening =
      ("Opening \"" + long_name).substr(0, 255);  // the quote and dots are lost
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string job;  // written to "job" unless empty
    std::vector<std::string> want;
    bool on_windows = true;  // a refusal there too
  };
  const Case cases[] = {
      {"no job file", {}, "", {opening("mrv.txt"), "File not found!"}},
      {"empty argument", {""}, "", {opening(""), "File not found!"}},
      {"job file is a folder",
       {"dir"},
       "",
       {opening("dir"), "File not found!"}},
      {"job argument too long",
       {long_name},
       "",
       {cut_opening, "File name too long!"}},
      {"empty job file",
       {"job"},
       "\n",
       {opening("job"), opening(""), "File not found!"}},
      {"target missing, even with unequal strings",
       {"job"},
       "missing\nabc\nd\n",
       {opening("job"), opening("missing"), "File not found!"}},
      {"target is a folder",
       {"job"},
       "dir\na\nb\n",
       {opening("job"), opening("dir"), "File not found!"}},
      // Windows drops a name's trailing blanks: there "t " is t.
      {"trailing blank belongs to the name",
       {"job"},
       "t \na\nb\n",
       {opening("job"), opening("t "), "File not found!"},
       false},
      {"NUL in the target name",
       {"job"},
       "t\0x\na\nb\n"s,
       {opening("job"), opening("t\0x"s), "File not found!"}},
      {"target name too long",
       {"job"},
       long_name + "\na\nb\n",
       {opening("job"), cut_opening, "File name too long!"}},
      {"unequal strings",
       {"job"},
       "t\nabc\nabcd\n",
       {opening("job"), opening("t"), "Strings must be same size!"}},
      {"unequal after the cut",
       {"job"},
       "t\n" + std::string(300, 'a') + "\nb\n",
       {opening("job"), opening("t"), "Strings must be same size!"}},
      {"only the target line",
       {"job"},
       "t",
       {opening("job"), opening("t"), "Strings must be 1 to 255 bytes long!"}},
      {"find line longer than 255",
       {"job"},
       "t\n" + std::string(256, 'a') + "\n" + std::string(255, 'b') + "\n",
       {opening("job"), opening("t"), "Strings must be 1 to 255 bytes long!"}},
      {"replace line longer than 255, find of 255",
       {"job"},
       "t\n" + std::string(255, 'a') + "\n" + std::string(256, 'b') + "\n",
       {opening("job"), opening("t"), "Strings must be 1 to 255 bytes long!"}},
      {"both lines longer than 255",
       {"job"},
       "t\n" + std::string(300, 'a') + "\n" + std::string(400, 'b'),
       {opening("job"), opening("t"), "Strings must be 1 to 255 bytes long!"}},
  };
  for (const Case& c : cases) {
    if (systemFacts().windows && !c.on_windows) continue;
    ProgramDir dir;
    ::mkdir(dir.at("dir").c_str(), 0755);
    if (!c.job.empty()) dir.write("job", c.job);
    dir.write("t", "aaaa");
    HeldLock lock(dir.at("t"));
    const RunResult r = dir.run(c.args);
    EXPECT_EQ(bannerLines() + crlfLines(c.want), r.out) << c.what;
    EXPECT_EQ(r.out, dir.log()) << c.what;
    EXPECT_EQ(1, r.status) << c.what;
    EXPECT_EQ("", r.err) << c.what;
    EXPECT_EQ("aaaa", dir.read("t")) << c.what;
  }
}

// For the job file's name and for the target's.
TEST(Run, NameOfExactly255BytesIsNotTooLong) {
  ProgramDir dir;
  const std::string name(255, 'n'), job_name(255, 'j');
  dir.write(name, "xyx");
  dir.write(job_name, name + "\ny\nz\n");
  const RunResult r = dir.run({job_name});
  EXPECT_EQ(bannerLines() + crlfLines({("Opening \"" + job_name).substr(0, 255),
                                       ("Opening \"" + name).substr(0, 255),
                                       "Patched at 1 byte.", "Done!"}),
            r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("xzx", dir.read(name));
}

// A run log linked to the null device is how a user turns the log off: it
// cannot be emptied, and must not be.
// The null device is shared by every process: a lock some other program
// holds on it must not stop the run. Locking /dev/null itself would stop the
// tests that run beside this one, so as root the log is linked to a null
// device node of the test's own, which the test locks.
TEST(Run, LogLinkedToTheNullDeviceIsNoFailure) {
  ProgramDir dir;
  std::string null_device = "/dev/null";
  std::optional<HeldLock> elsewhere;
  // (Linux's: under wine the lock is no Windows program's.)
  if (!systemFacts().windows && ::geteuid() == 0 &&
      ::mknod(dir.at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    null_device = dir.at("null");
    elsewhere.emplace(null_device);
  }
  ASSERT_EQ(0, ::symlink(null_device.c_str(),
                         dir.at(systemFacts().log_name).c_str()));
  dir.write("job", "t\na\nb\n");
  dir.write("t", "xa");
  const RunResult r = dir.run({"job"});
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t"),
                                       "Patched at 1 byte.", "Done!"}),
            r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("xb", dir.read("t"));
}

// Editors on Windows put a UTF-8 byte-order mark in front of a text file.
TEST(Names, ByteOrderMarkBeforeTheTargetNameIsSkipped) {
  ProgramDir dir;
  dir.write("job", "\xEF\xBB\xBFt\r\nab\r\nba\r\n");
  dir.write("t", "xab");
  const RunResult r = dir.run({"job"});
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t"),
                                       "Patched at 1 byte.", "Done!"}),
            r.out);
  EXPECT_EQ("xba", dir.read("t"));
}

// Names are bytes on Linux. On Windows a job file's name is read as UTF-8
// where it is valid UTF-8, else in the ANSI code page (1252 under wine
// here), and the argument comes from the wide command line; wine stores
// names in UTF-8.
TEST(Names, NonAsciiNamesInTheArgumentAndTheJobFile) {
  const struct {
    std::string in_job;    // the target's name as the job file has it
    std::string on_linux;  // the file's name on disk, for each system
    std::string on_windows;
  } cases[] = {
      {"t\xC3\xA4rget", "t\xC3\xA4rget", "t\xC3\xA4rget"},  // UTF-8
      {"caf\xE9", "caf\xE9", "caf\xC3\xA9"},                // Latin-1
  };
  for (const auto& c : cases) {
    ProgramDir dir;
    const std::string job =
        "j\xC3\xB6"
        "b";  // UTF-8 on the command line
    dir.write(job, c.in_job + "\nab\nba\n");
    const std::string& on_disk =
        systemFacts().windows ? c.on_windows : c.on_linux;
    dir.write(on_disk, "xab");
    const RunResult r = dir.run({job});
    EXPECT_EQ(bannerLines() + crlfLines({opening(job), opening(c.in_job),
                                         "Patched at 1 byte.", "Done!"}),
              r.out)
        << c.in_job;
    EXPECT_EQ("xba", dir.read(on_disk)) << c.in_job;
  }
}

// Windows' usual limit for a full path is 260 characters (its working
// folder cannot be deeper). Names within 255 bytes whose full paths are
// longer must still work. Wine has no such limit: the unit test of
// widePath() shows that such names take the long form.
TEST(Names, FullPathsBeyond260Characters) {
  ProgramDir dir;
  std::string deep;
  for (int level = 0; level < 4; ++level) {
    deep += std::string(58, static_cast<char>('a' + level)) + "/";
    ::mkdir(dir.at(deep).c_str(), 0755);
  }
  const std::string job = deep + "job", target = deep + "t";
  ASSERT_GT(dir.at(target).size(), 260u);
  ASSERT_LE(job.size(), 255u);
  dir.write(job, target + "\nab\nba\n");
  dir.write(target, "xab");
  const RunResult r = dir.run({job});
  EXPECT_EQ(bannerLines() + crlfLines({opening(job), opening(target),
                                       "Patched at 1 byte.", "Done!"}),
            r.out);
  EXPECT_EQ("xba", dir.read(target));
}

// A target another program holds open, whatever it shares, cannot be held
// for exclusive use: the run ends before it writes anything.
TEST(Failure, TargetHeldOpenByAnotherWindowsProgramIsDenied) {
  if (!systemFacts().windows) GTEST_SKIP() << "share modes are Windows'";
  for (Share share : {Share::kNone, Share::kRead, Share::kReadWrite}) {
    ProgramDir dir;
    dir.write("job", "t\na\nb\n");
    dir.write("t", "aaa");
    HeldLock held(dir.at("t"), share);
    const RunResult r = dir.run({"job"});
    const std::string what = "share " + std::to_string(static_cast<int>(share));
    EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t")}) +
                  failureReport("00030001", "Access denied"),
              r.out)
        << what;
    EXPECT_EQ(217, r.status) << what;
    EXPECT_EQ("aaa", dir.read("t")) << what;
  }
}

// A job file that another program holds open for writing, which may be
// writing it yet, is not read: the run shares it with readers only.
TEST(Failure, JobFileHeldOpenForWritingByAnotherWindowsProgramIsDenied) {
  if (!systemFacts().windows) GTEST_SKIP() << "share modes are Windows'";
  ProgramDir dir;
  dir.write("job", "t\na\nb\n");
  dir.write("t", "aaa");
  const HeldLock held(dir.at("job"), Share::kWriting);
  const RunResult r = dir.run({"job"});
  EXPECT_EQ(bannerLines() + crlfLines({opening("job")}) +
                failureReport("00020001", "Access denied"),
            r.out);
  EXPECT_EQ(217, r.status);
  EXPECT_EQ("aaa", dir.read("t"));
}

TEST(Failure, TargetInUseIsAccessDeniedAndUnchanged) {
  ProgramDir dir;
  dir.write("job", "t\na\nb\n");
  dir.write("t", "aaa");
  HeldLock lock(dir.at("t"));
  // A lock is taken only after the job is accepted, so the opening line and
  // no patch line precede the report.
  const RunResult r = dir.run({"job"});
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t")}) +
                failureReport(systemFacts().target_held_code, "Access denied"),
            r.out);
  // The log keeps every line before the report, which stays out of it.
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t")}),
            dir.log());
  EXPECT_EQ(217, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("aaa", dir.read("t"));
}

TEST(Failure, LogInUseEndsBeforeTheBannerAndKeepsThatLog) {
  ProgramDir dir;
  const std::string& log_name = systemFacts().log_name;
  dir.write(log_name, "first run's lines\r\n");
  HeldLock lock(dir.at(log_name));
  const RunResult r = dir.run({"job"});
  EXPECT_EQ(failureReport(systemFacts().log_held_code, "Access denied"), r.out);
  // Standard error names the log: under wine by its Windows name.
  const std::string said = systemFacts().windows
                               ? "\\" + log_name + ": another run holds it\r\n"
                               : dir.exe() + ".log: another run holds it\r\n";
  EXPECT_EQ(0u, r.err.rfind("mervane: no run log at ", 0)) << r.err;
  EXPECT_TRUE(r.err.ends_with(said)) << r.err;
  EXPECT_EQ(217, r.status);
  EXPECT_EQ("first run's lines\r\n", dir.log());
}

// The report names a cause the user can act on, whatever the system's own
// word for it.
TEST(Failure, ReportNamesTheCause) {
  ProgramDir dir;
  dir.write("job", "t\na\nb\n");
  dir.write("t", "aaa");
  // Windows has no such limit to set, and wine needs many descriptors.
  if (!systemFacts().windows) {
    RunSetup few_files;
    // Room for the standard streams and the run log's folder (the loader
    // needs one descriptor too, briefly), none for the log, which is opened
    // in its folder, held open meanwhile.
    few_files.max_open_files = 4;
    const RunResult limited = dir.run({"job"}, few_files);
    EXPECT_EQ(failureReport("00010002", "Too many open files"), limited.out)
        << limited.err;
  }

  // The running executable itself, which the system will not let be
  // written; an emulator only reads it, so there it may be.
  if (!underEmulator()) {
    dir.write("job", "mervane\na\nb\n");
    const RunResult busy = dir.run({"job"});
    EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("mervane")}) +
                  failureReport("00030001", "Access denied"),
              busy.out);
  }

  // A read-only file system, where root may write anything else.
  ProgramDir ro;
  const ScratchMount disk("size=64k", ro.at("ro"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ro.write("ro/t", "aaa");
  disk.remountReadOnly();
  ro.write("job", "ro/t\na\nb\n");
  const RunResult r = ro.run({"job"});
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("ro/t")}) +
                failureReport("00030001", "Access denied"),
            r.out);
}

// A pipe whose writing end is non-blocking, read slowly: the run waits for
// room each time instead of failing on EAGAIN, and completes.
TEST(Console, NonBlockingPipeReadSlowlyGetsEveryLine) {
  ProgramDir dir;
  std::string target;
  for (int i = 0; i < 50000; ++i) target += "ab";
  dir.write("t", target);
  dir.write("job", "t\nab\nba\n");
  RunSetup non_blocking;
  non_blocking.console = Console::kNonBlockingPipe;
  RunningProgram running = dir.start({"job"}, non_blocking);
  running.drainSlowly(4096, 200);
  const RunResult r = running.wait();
  EXPECT_EQ(0, r.status) << r.out.substr(r.out.size() > 200 ? r.out.size() - 200
                                                            : 0);
  std::vector<std::string> want = {opening("job"), opening("t")};
  for (std::int64_t i = 0; i < 50000; ++i) want.push_back(patchedAt(2 * i));
  want.push_back("Done!");
  EXPECT_EQ("", firstDifference(bannerLines() + crlfLines(want), r.out));
  EXPECT_EQ("", firstDifference(r.out, dir.log()));
}

// A console that cannot be written ends the run at its first line, as an
// I/O failure and not by SIGPIPE; descriptor 1 closed at the start must not
// let a file the program opens take its place. The report then goes to
// standard error too, the one place left where a user sees it. With
// standard error closed as well, it is lost: descriptor 2 must not be the
// run log either, or the report would land there.
TEST(Failure, UnwritableConsoleEndsTheRunAndLeavesTheTarget) {
  RunSetup closed_pipe, closed_stdout, full_device, full_and_no_stderr;
  closed_pipe.console = Console::kClosedPipe;
  closed_stdout.no_stdout = true;
  full_device.stdout_file = "/dev/full";
  full_and_no_stderr.stdout_file = "/dev/full";
  full_and_no_stderr.no_stderr = true;
  const std::string report = failureReport("00010007", "Disk Full");
  const struct {
    const char* what;
    RunSetup options;
    std::string err;
  } cases[] = {
      {"closed pipe", closed_pipe,
       failureReport("00010007", systemFacts().closed_pipe_text)},
      {"no standard output", closed_stdout,
       failureReport("00010007", systemFacts().no_console_text)},
      {"a full device", full_device, report},
      {"a full device and no standard error", full_and_no_stderr, ""},
  };
  for (const auto& c : cases) {
    ProgramDir dir;
    dir.write("job", "t\na\nb\n");
    dir.write("t", "aaa");
    const RunResult r = dir.run({"job"}, c.options);
    EXPECT_EQ(217, r.status) << c.what;
    EXPECT_EQ(c.err, r.err) << c.what;
    EXPECT_EQ("aaa", dir.read("t")) << c.what;
    EXPECT_EQ("", dir.log()) << c.what;
  }
  // The same once the target is open, where the console fills (past a
  // limit on the size of a file written, below which every replacement
  // lies): the report is lost and the target keeps its length. Windows has
  // no such limit.
  if (systemFacts().windows) return;
  ProgramDir dir;
  dir.write("job", "t\na\nb\n");
  dir.write("t", std::string(1000, 'a'));
  RunSetup fills = full_and_no_stderr;
  dir.write("console", "");
  fills.stdout_file = dir.at("console");
  fills.max_file_size = 4096;
  const RunResult r = dir.run({"job"}, fills);
  EXPECT_EQ(217, r.status);
  const std::string console = dir.read("console");
  EXPECT_NE(std::string::npos, console.find(opening("t"))) << console;
  EXPECT_EQ(std::string::npos, console.find("Done!"));
  const std::string target = dir.read("t");
  EXPECT_EQ(1000u, target.size());
  EXPECT_EQ(std::string::npos, target.find_first_not_of("ab"))
      << target.substr(target.size() > 100 ? target.size() - 100 : 0);
}

}  // namespace
}  // namespace mervane_test
