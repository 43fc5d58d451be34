// End-to-end tests of where the run log goes: beside the executable where
// the user may write there, else in the user's state folder, and there
// alone in the build for system packages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/scratch_mount.h"

namespace mervane_test {
namespace {

namespace fs = std::filesystem;

// A job that patches "t" once; t is left writable for any user.
void writeJob(const ProgramDir& dir) {
  dir.write("job", "t\nab\nba\n");
  dir.write("t", "xxab");
  ::chmod(dir.at("t").c_str(), 0666);
}

std::string patchedOnce() {
  return bannerLines() +
         crlfLines({opening("job"), opening("t"), patchedAt(2), "Done!"});
}

// Folders the runs can write, whoever they run as.
void makeFolder(const ProgramDir& dir, const std::string& name) {
  ASSERT_EQ(0, ::mkdir(dir.at(name).c_str(), 0777)) << name;
  ::chmod(dir.at(name).c_str(), 0777);
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Options under which the executable's folder refuses the run, as a system
// folder refuses a user: as root the run is nobody's and the folder root's,
// else the folder is made read-only.
RunOptions deniedTheExecutableFolder(const ProgramDir& dir) {
  RunOptions options;
  if (::geteuid() == 0) {
    ::chmod(dir.path().c_str(), 0755);
    options.unprivileged = true;
  } else {
    ::chmod(dir.path().c_str(), 0555);
  }
  return options;
}

// Wine runs only for its prefix's owner, and its state folder is Windows'.
constexpr const char* kLinuxStateFolder =
    "Linux's state folder; under wine see "
    "RunLog.ReadOnlyFolderSendsItUnderLocalAppData";

TEST(RunLog, DeniedFolderSendsItToTheStateFolder) {
  if (systemFacts().windows) GTEST_SKIP() << kLinuxStateFolder;
  ProgramDir dir;
  writeJob(dir);
  makeFolder(dir, "state");
  RunOptions options = deniedTheExecutableFolder(dir);
  options.env = {"XDG_STATE_HOME=" + dir.at("state")};
  const RunResult r = dir.run({"job"}, options);
  EXPECT_EQ(patchedOnce(), r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("xxba", dir.read("t"));
  EXPECT_EQ(r.out, dir.read("state/mervane/mervane.log"));
  EXPECT_FALSE(fs::exists(dir.at(systemFacts().log_name)));
  // Made for the user alone.
  EXPECT_EQ(0700u, modeOf(dir.at("state/mervane")));
}

// Only a place that refuses this user sends the log to the state folder:
// a read-only file system, or a log the user may not change. A folder by the
// log's name, or a log that is a running program, is no refusal of the user,
// and is reported as it is beside the executable.
TEST(RunLog, OnlyARefusalOfTheUserSendsItToTheStateFolder) {
  if (systemFacts().windows) GTEST_SKIP() << kLinuxStateFolder;
  enum class Beside { kFolder, kRunningProgram, kReadOnlyMount, kImmutableLog };
  const struct {
    const char* what;
    Beside beside;
    std::string message;  // of the report, or "" where the state folder has it
  } cases[] = {
      {"a folder by the log's name", Beside::kFolder, "Is a directory"},
      {"a log that is a running program", Beside::kRunningProgram,
       "Access denied"},
      {"a read-only file system", Beside::kReadOnlyMount, ""},
      {"an immutable log", Beside::kImmutableLog, ""},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!root && (c.beside == Beside::kReadOnlyMount ||
                  c.beside == Beside::kImmutableLog)) {
      std::printf("skipped \"%s\": it needs root\n", c.what);
      continue;
    }
    ProgramDir dir;
    writeJob(dir);
    makeFolder(dir, "state");
    RunOptions options;
    options.env = {"XDG_STATE_HOME=" + dir.at("state")};
    const std::string log = dir.at(systemFacts().log_name);
    pid_t running = -1;
    std::optional<ScratchMount> read_only;
    switch (c.beside) {
      case Beside::kFolder:
        ASSERT_EQ(0, ::mkdir(log.c_str(), 0755));
        break;
      case Beside::kRunningProgram:
        fs::copy_file("/bin/sleep", log);
        ::chmod(log.c_str(), 0755);
        running = ::fork();
        if (running == 0) {
          ::execl(log.c_str(), log.c_str(), "60", nullptr);
          ::_exit(127);
        }
        ASSERT_GT(running, 0);
        for (int waited_ms = 0;; ++waited_ms) {
          std::error_code error;
          if (fs::read_symlink("/proc/" + std::to_string(running) + "/exe",
                               error) == log)
            break;
          if (waited_ms == 10000) {
            ::kill(running, SIGKILL);
            ::waitpid(running, nullptr, 0);
            FAIL() << "the log never ran as a program";
          }
          ::usleep(1000);
        }
        break;
      case Beside::kReadOnlyMount:
        read_only.emplace("size=64m,mode=0755", dir.at("ro"));
        ASSERT_TRUE(read_only->mounted());
        fs::copy_file(dir.exe(), read_only->at(systemFacts().exe_name));
        ASSERT_TRUE(read_only->remountReadOnly());
        options.program = "ro/" + systemFacts().exe_name;
        break;
      case Beside::kImmutableLog: {
        dir.write(systemFacts().log_name, "an earlier run's\r\n");
        const int fd = ::open(log.c_str(), O_RDONLY);
        int flags = 0;
        const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL,
                          ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        ::close(fd);
        if (!set) {
          std::printf("skipped \"%s\": no immutable files here\n", c.what);
          continue;
        }
        break;
      }
    }
    const RunResult r = dir.run({"job"}, options);
    if (running > 0) {
      ::kill(running, SIGKILL);
      ::waitpid(running, nullptr, 0);
    }
    read_only.reset();
    if (c.beside == Beside::kImmutableLog) {
      const int fd = ::open(log.c_str(), O_RDONLY);
      int flags = 0;
      if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      ::close(fd);
      EXPECT_EQ("an earlier run's\r\n", readFile(log));
    }
    const std::string state_log =
        dir.at("state/mervane/" + systemFacts().log_name);
    if (c.message.empty()) {
      EXPECT_EQ(patchedOnce(), r.out);
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(r.out, readFile(state_log));
      EXPECT_EQ("xxba", dir.read("t"));
    } else {
      EXPECT_EQ(failureReport("00010002", c.message), r.out);
      EXPECT_EQ(217, r.status);
      EXPECT_TRUE(fs::is_empty(dir.at("state")));
      EXPECT_EQ("xxab", dir.read("t"));
    }
  }
}

// Each case's runs are refused beside the executable. `log` is where the
// log lands, "" where it cannot: then the report is the one for the folder
// beside the executable, as where there is no second place.
TEST(RunLog, StateFolderFollowsTheBaseDirectoryRules) {
  if (systemFacts().windows) GTEST_SKIP() << kLinuxStateFolder;
  struct Case {
    const char* what;
    std::vector<std::string> env;  // "@" stands for the test's folder
    std::vector<std::string> removed;
    std::string log;
    std::vector<std::string> made_for_the_user_alone;
  };
  const Case cases[] = {
      {"an absolute XDG_STATE_HOME, before HOME",
       {"XDG_STATE_HOME=@/state", "HOME=@/home"},
       {},
       "state/mervane/mervane.log",
       {"state/mervane"}},
      {"an XDG_STATE_HOME that is missing is made",
       {"XDG_STATE_HOME=@/state/deeper"},
       {},
       "state/deeper/mervane/mervane.log",
       {"state/deeper", "state/deeper/mervane"}},
      {"a relative XDG_STATE_HOME is ignored",
       {"XDG_STATE_HOME=work", "HOME=@/home"},
       {},
       "home/.local/state/mervane/mervane.log",
       {"home/.local", "home/.local/state", "home/.local/state/mervane"}},
      {"an empty XDG_STATE_HOME is ignored",
       {"XDG_STATE_HOME=", "HOME=@/home"},
       {},
       "home/.local/state/mervane/mervane.log",
       {"home/.local/state/mervane"}},
      {"no HOME", {}, {"HOME"}, "", {}},
      // One that names a folder there is from the working folder.
      {"a relative HOME", {"HOME=../home"}, {}, "", {}},
      {"a HOME that does not exist is not made",
       {"HOME=@/work/gone"},
       {},
       "",
       {}},
      {"a state folder that cannot be made",
       {"XDG_STATE_HOME=@/work/file"},
       {},
       "",
       {}},
  };
  for (const Case& c : cases) {
    ProgramDir dir;
    writeJob(dir);
    makeFolder(dir, "state");
    makeFolder(dir, "home");
    // The working folder, which the runs may write: a relative name
    // taken for a folder would land there.
    makeFolder(dir, "work");
    dir.write("work/file", "");
    dir.write("job", "../t\nab\nba\n");
    RunOptions options = deniedTheExecutableFolder(dir);
    options.cwd = "work";
    for (std::string entry : c.env) {
      if (const std::size_t at = entry.find('@'); at != std::string::npos)
        entry.replace(at, 1, dir.path());
      options.env.push_back(entry);
    }
    options.env_removed = c.removed;
    const RunResult r = dir.run({"../job"}, options);
    EXPECT_FALSE(fs::exists(dir.at(systemFacts().log_name))) << c.what;
    for (const fs::directory_entry& made :
         fs::directory_iterator(dir.at("work")))
      EXPECT_EQ("file", made.path().filename()) << c.what;
    if (c.log.empty()) {
      EXPECT_EQ(failureReport("00010002", "Access denied"), r.out) << c.what;
      EXPECT_EQ(217, r.status) << c.what;
      EXPECT_EQ("xxab", dir.read("t")) << c.what;
      continue;
    }
    EXPECT_EQ(bannerLines() + crlfLines({opening("../job"), opening("../t"),
                                         patchedAt(2), "Done!"}),
              r.out)
        << c.what;
    EXPECT_EQ(r.out, dir.read(c.log)) << c.what;
    for (const std::string& folder : c.made_for_the_user_alone)
      EXPECT_EQ(0700u, modeOf(dir.at(folder))) << c.what << ": " << folder;
  }
}

// The state folder's log is locked as the one beside the executable is: a
// second run while the first holds it ends before its banner, and the
// first run's log stays whole.
TEST(RunLog, SecondRunIsRefusedTheStateFolderLogTheFirstHolds) {
  if (systemFacts().windows) GTEST_SKIP() << kLinuxStateFolder;
  ProgramDir dir;
  std::string target;
  for (int i = 0; i < 100000; ++i) target += "ab";
  dir.write("t", target);
  ::chmod(dir.at("t").c_str(), 0666);
  dir.write("job", "t\nab\nba\n");
  dir.write("other", "x\na\nb\n");
  makeFolder(dir, "state");
  RunOptions options = deniedTheExecutableFolder(dir);
  options.env = {"XDG_STATE_HOME=" + dir.at("state")};
  RunOptions piped = options;
  piped.console = Console::kPipe;
  // It waits on the console, which the test reads no further.
  RunningProgram first = dir.start({"job"}, piped);
  ASSERT_TRUE(first.waitForOutput("Patched at"));
  const RunResult second = dir.run({"other"}, options);
  const RunResult done = first.wait();
  EXPECT_EQ(failureReport(systemFacts().log_held_code, "Access denied"),
            second.out);
  EXPECT_EQ(217, second.status);
  EXPECT_EQ(0, done.status);
  EXPECT_EQ("",
            firstDifference(done.out, dir.read("state/mervane/mervane.log")));
}

// A folder the user may write keeps the log, though a state folder is at
// hand; a run as root, whom no mode refuses, too.
TEST(RunLog, WritableFolderKeepsItBesideTheExecutable) {
  for (const bool unprivileged : {false, true}) {
    if (unprivileged && (systemFacts().windows || ::geteuid() != 0)) continue;
    ProgramDir dir;
    writeJob(dir);
    makeFolder(dir, "state");
    RunOptions options;
    options.unprivileged = unprivileged;
    options.env = {"XDG_STATE_HOME=" + dir.at("state")};
    const RunResult r = dir.run({"job"}, options);
    EXPECT_EQ(patchedOnce(), r.out) << unprivileged;
    EXPECT_EQ(r.out, dir.log()) << unprivileged;
    EXPECT_TRUE(fs::is_empty(dir.at("state"))) << unprivileged;
  }
}

// Built as for a system package, the program writes its log in the state
// folder only, even as root, who could write beside it.
TEST(RunLog, StateLogOnlyBuildNeverWritesBesideTheExecutable) {
  const bool windows = systemFacts().windows;
  ProgramDir dir(Build::kStateLogOnly);
  writeJob(dir);
  makeFolder(dir, "state");
  RunOptions options;
  options.env = {"XDG_STATE_HOME=" + dir.at("state")};
  const std::string state_log =
      windows
          ? systemFacts().local_app_data + "/Mervane/" + systemFacts().log_name
          : dir.at("state/mervane/" + systemFacts().log_name);
  fs::remove(state_log);
  const RunResult r = dir.run({"job"}, options);
  EXPECT_EQ(patchedOnce(), r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_FALSE(fs::exists(dir.at(systemFacts().log_name)));
  EXPECT_EQ(r.out, readFile(state_log));
  fs::remove(state_log);

  // With no state folder it has nowhere to go. Wine always has one.
  if (windows) return;
  ProgramDir homeless(Build::kStateLogOnly);
  writeJob(homeless);
  RunOptions no_home;
  no_home.env_removed = {"HOME"};
  const RunResult lost = homeless.run({"job"}, no_home);
  EXPECT_EQ(failureReport("00010002", "Invalid filename"), lost.out);
  EXPECT_EQ(217, lost.status);
  EXPECT_EQ("xxab", homeless.read("t"));
}

// On Windows the state folder is under %LOCALAPPDATA%, which must be a full
// path. Wine sets it from its prefix whatever the Linux environment says, so
// a batch file sets it for the run.
TEST(RunLog, RelativeLocalAppDataIsRefusedOnWindows) {
  if (!systemFacts().windows) GTEST_SKIP() << "Windows' state folder";
  const struct {
    const char* what;
    std::string local_app_data;  // "@" stands for the test's folder
    std::string log;             // where the log lands, or ""
  } cases[] = {
      {"a full path", "Z:@/state", "state/Mervane/" + systemFacts().log_name},
      {"a relative path", "state", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramDir dir(Build::kStateLogOnly);
    writeJob(dir);
    makeFolder(dir, "state");
    std::string value = c.local_app_data;
    if (const std::size_t at = value.find('@'); at != std::string::npos)
      value.replace(at, 1, dir.path());
    dir.write("run.bat", "@set LOCALAPPDATA=" + value + "\r\n@\"%~dp0" +
                             systemFacts().exe_name + "\" %*\r\n");
    RunOptions options;
    options.program = "run.bat";
    const RunResult r = dir.run({"job"}, options);
    if (c.log.empty()) {
      EXPECT_EQ(failureReport("00010002", "Invalid filename"), r.out);
      EXPECT_EQ(217, r.status);
      EXPECT_EQ("xxab", dir.read("t"));
      EXPECT_TRUE(fs::is_empty(dir.at("state")));
    } else {
      EXPECT_EQ(patchedOnce(), r.out);
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(r.out, dir.read(c.log));
    }
  }
}

// A folder of the Windows executable's that it may not write sends the log
// to %LOCALAPPDATA%\Mervane\. Root, whom no mode refuses, gets a read-only
// file system. The executable has a name of its own, and so its log.
TEST(RunLog, ReadOnlyFolderSendsItUnderLocalAppData) {
  if (!systemFacts().windows) GTEST_SKIP() << "Windows' state folder";
  ProgramDir dir;
  writeJob(dir);
  makeFolder(dir, "ro");
  const bool root = ::geteuid() == 0;
  std::optional<ScratchMount> disk;
  if (root) {
    disk.emplace("size=4m,mode=0777", dir.at("ro"));
    ASSERT_TRUE(disk->mounted());
  }
  fs::copy_file(dir.exe(), dir.at("ro/read-only.exe"));
  if (root) {
    disk->remountReadOnly();
  } else {
    ::chmod(dir.at("ro").c_str(), 0555);
  }
  const std::string state_log =
      systemFacts().local_app_data + "/Mervane/read-only.exe.log";
  fs::remove(state_log);
  RunOptions options;
  options.program = "ro/read-only.exe";
  const RunResult r = dir.run({"job"}, options);
  const bool beside = fs::exists(dir.at("ro/read-only.exe.log"));
  disk.reset();
  EXPECT_EQ(patchedOnce(), r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(r.out, readFile(state_log));
  EXPECT_FALSE(beside);
  fs::remove(state_log);
}

}  // namespace
}  // namespace mervane_test
