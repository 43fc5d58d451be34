// End-to-end tests of where the run log goes: beside the executable where
// the user may write there, else in the user's state folder, and there
// alone in the build for system packages.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/expected_text.h"
#include "harness/held_call.h"
#include "harness/process_view.h"
#include "harness/program_run.h"
#include "harness/scratch_mount.h"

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
RunSetup deniedTheExecutableFolder(const ProgramDir& dir) {
  RunSetup options;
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
  RunSetup options = deniedTheExecutableFolder(dir);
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
//
// Each row readies its own place beside the executable for one run, and
// says where it cannot; what it leaves to undo after the run goes in
// `undo`.
struct BesideReadied {
  std::string skip;  // why the place cannot be had here, or ""
  std::function<void()> undo;
};

struct BesideRefusal {
  const char* name;     // the test's name
  bool needs_root;      // to make it: root's alone may mount or set flags
  std::string message;  // of the report, or "" where the state folder has it
  void (*ready)(const ProgramDir& dir, RunSetup& options,
                BesideReadied& readied);
};

std::string besideLog(const ProgramDir& dir) {
  return dir.at(systemFacts().log_name);
}

void readyFolderByTheLogsName(const ProgramDir& dir, RunSetup&,
                              BesideReadied&) {
  ASSERT_EQ(0, ::mkdir(besideLog(dir).c_str(), 0755));
}

void readyLogThatIsARunningProgram(const ProgramDir& dir, RunSetup&,
                                   BesideReadied& readied) {
  const std::string log = besideLog(dir);
  fs::copy_file("/bin/sleep", log);
  ::chmod(log.c_str(), 0755);
  const pid_t running = ::fork();
  if (running == 0) {
    ::execl(log.c_str(), log.c_str(), "60", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(running, 0);
  readied.undo = [running] {
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
  };
  for (int waited_ms = 0;; ++waited_ms) {
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(running) + "/exe", error) ==
        log)
      return;
    ASSERT_LT(waited_ms, 10000) << "the log never ran as a program";
    ::usleep(1000);
  }
}

void readyReadOnlyMount(const ProgramDir& dir, RunSetup& options,
                        BesideReadied& readied) {
  auto read_only =
      std::make_shared<ScratchMount>("size=64m,mode=0755", dir.at("ro"));
  readied.undo = [read_only]() mutable { read_only.reset(); };
  ASSERT_TRUE(read_only->mounted());
  fs::copy_file(dir.exe(), read_only->at(systemFacts().exe_name));
  ASSERT_TRUE(read_only->remountReadOnly());
  options.program = "ro/" + systemFacts().exe_name;
}

// Sets or clears the log's immutable flag; false where the file system has
// none.
bool setImmutable(const std::string& path, bool immutable) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (set) {
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    set = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  if (fd >= 0) ::close(fd);
  return set;
}

void readyImmutableLog(const ProgramDir& dir, RunSetup&,
                       BesideReadied& readied) {
  const std::string log = besideLog(dir);
  dir.write(systemFacts().log_name, "an earlier run's\r\n");
  if (!setImmutable(log, true)) {
    readied.skip = "no immutable files here";
    return;
  }
  readied.undo = [log] {
    setImmutable(log, false);
    EXPECT_EQ("an earlier run's\r\n", readFile(log));
  };
}

void PrintTo(const BesideRefusal& row, std::ostream* out) { *out << row.name; }

class OnlyARefusalOfTheUser : public testing::TestWithParam<BesideRefusal> {};

TEST_P(OnlyARefusalOfTheUser, SendsItToTheStateFolder) {
  if (systemFacts().windows) GTEST_SKIP() << kLinuxStateFolder;
  const BesideRefusal& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "it needs root";
  ProgramDir dir;
  writeJob(dir);
  makeFolder(dir, "state");
  RunSetup options;
  options.env = {"XDG_STATE_HOME=" + dir.at("state")};
  BesideReadied readied;
  c.ready(dir, options, readied);
  if (HasFatalFailure() || !readied.skip.empty()) {
    if (readied.undo) readied.undo();
    if (!readied.skip.empty()) GTEST_SKIP() << readied.skip;
    return;
  }
  const RunResult r = dir.run({"job"}, options);
  if (readied.undo) readied.undo();
  if (c.message.empty()) {
    EXPECT_EQ(patchedOnce(), r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(r.out,
              readFile(dir.at("state/mervane/" + systemFacts().log_name)));
    EXPECT_EQ("xxba", dir.read("t"));
  } else {
    EXPECT_EQ(failureReport("00010002", c.message), r.out);
    EXPECT_EQ(217, r.status);
    EXPECT_TRUE(fs::is_empty(dir.at("state")));
    EXPECT_EQ("xxab", dir.read("t"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    RunLog, OnlyARefusalOfTheUser,
    testing::Values(
        BesideRefusal{"FolderByTheLogsName", false, "Is a directory",
                      readyFolderByTheLogsName},
        BesideRefusal{"LogThatIsARunningProgram", false, "Access denied",
                      readyLogThatIsARunningProgram},
        BesideRefusal{"ReadOnlyFileSystem", true, "", readyReadOnlyMount},
        BesideRefusal{"ImmutableLog", true, "", readyImmutableLog}),
    [](const testing::TestParamInfo<BesideRefusal>& row) {
      return std::string(row.param.name);
    });

// Each case's runs are refused beside the executable. `log` is where the
// log lands, "" where it cannot: then the report is the one for the folder
// beside the executable, as where there is no second place, and standard
// error says where the log was to go and why not.
TEST(RunLog, StateFolderFollowsTheBaseDirectoryRules) {
  if (systemFacts().windows) GTEST_SKIP() << kLinuxStateFolder;
  struct Case {
    const char* what;
    std::vector<std::string> env;  // "@" stands for the test's folder
    std::vector<std::string> removed;
    std::string log;
    std::vector<std::string> made_for_the_user_alone;
    std::string said = "";  // for "" log: the end of standard error's line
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
      {"no HOME",
       {},
       {"HOME"},
       "",
       {},
       "$HOME/.local/state/mervane/mervane.log: HOME is not set; "
       "set XDG_STATE_HOME to a folder of yours"},
      // One that names a folder there is from the working folder.
      {"a relative HOME",
       {"HOME=../home"},
       {},
       "",
       {},
       "../home/.local/state/mervane/mervane.log: HOME is not a full path; "
       "set XDG_STATE_HOME to a folder of yours"},
      {"a HOME that does not exist is not made",
       {"HOME=@/work/gone"},
       {},
       "",
       {},
       "@/work/gone/.local/state/mervane/mervane.log: HOME does not exist; "
       "set XDG_STATE_HOME to a folder of yours"},
      {"a state folder that cannot be made",
       {"XDG_STATE_HOME=@/work/file"},
       {},
       "",
       {},
       "@/work/file/mervane/mervane.log: Not a directory"},
  };
  for (const Case& c : cases) {
    ProgramDir dir;
    writeJob(dir);
    makeFolder(dir, "state");
    makeFolder(dir, "home");
    // A home is the user's own: nobody's, for the runs as nobody.
    if (::geteuid() == 0) {
      ASSERT_EQ(0, ::chown(dir.at("home").c_str(), 65534, 65534));
    }
    // The working folder, which the runs may write: a relative name
    // taken for a folder would land there.
    makeFolder(dir, "work");
    dir.write("work/file", "");
    dir.write("job", "../t\nab\nba\n");
    RunSetup options = deniedTheExecutableFolder(dir);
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
      std::string said = c.said;
      if (const std::size_t at = said.find('@'); at != std::string::npos)
        said.replace(at, 1, dir.path());
      EXPECT_EQ("mervane: no run log at " + dir.exe() +
                    ".log (Permission denied), nor at " + said + "\r\n",
                r.err)
          << c.what;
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
  RunSetup options = deniedTheExecutableFolder(dir);
  options.env = {"XDG_STATE_HOME=" + dir.at("state")};
  RunSetup piped = options;
  piped.console = Console::kPipe;
  // It waits on the console, which the test reads no further.
  RunningProgram first = dir.start({"job"}, piped);
  ASSERT_TRUE(first.waitForOutput("Patched at"));
  const RunResult second = dir.run({"other"}, options);
  const RunResult done = first.wait();
  EXPECT_EQ(failureReport(systemFacts().log_held_code, "Access denied"),
            second.out);
  EXPECT_EQ("mervane: no run log at " + dir.at("state/mervane/mervane.log") +
                ": another run holds it\r\n",
            second.err);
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
    RunSetup options;
    options.unprivileged = unprivileged;
    options.env = {"XDG_STATE_HOME=" + dir.at("state")};
    const RunResult r = dir.run({"job"}, options);
    EXPECT_EQ(patchedOnce(), r.out) << unprivileged;
    EXPECT_EQ(r.out, dir.log()) << unprivileged;
    EXPECT_TRUE(fs::is_empty(dir.at("state"))) << unprivileged;
  }
}

// Windows' state folder is the wine prefix's, one for every test: the test
// that puts a link in its place holds it alone meanwhile, and the others
// that use it share it. A link left by a test killed midway goes first.
class WindowsStateFolder {
 public:
  explicit WindowsStateFolder(bool alone) {
    const std::string local = systemFacts().local_app_data;
    fd_ = ::open((local + "/.mervane-tests").c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, alone ? LOCK_EX : LOCK_SH);
    std::error_code ignored;
    if (fs::is_symlink(local + "/Mervane"))
      fs::remove(local + "/Mervane", ignored);
  }
  ~WindowsStateFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  WindowsStateFolder(const WindowsStateFolder&) = delete;
  WindowsStateFolder& operator=(const WindowsStateFolder&) = delete;

 private:
  int fd_ = -1;
};

// Built as for a system package, the program writes its log in the state
// folder only, even as root, who could write beside it.
TEST(RunLog, StateLogOnlyBuildNeverWritesBesideTheExecutable) {
  const bool windows = systemFacts().windows;
  std::optional<WindowsStateFolder> shared;
  if (windows) shared.emplace(false);
  ProgramDir dir(Build::kStateLogOnly);
  writeJob(dir);
  makeFolder(dir, "state");
  RunSetup options;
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

  // With no state folder it has nowhere to go, as a service account with
  // no HOME, or one that does not exist (the runs' own), finds: standard
  // error says what to set. Wine always has one.
  if (windows) return;
  ProgramDir homeless(Build::kStateLogOnly);
  writeJob(homeless);
  RunSetup no_home;
  no_home.env_removed = {"HOME"};
  const struct {
    RunResult lost;
    std::string message;
    std::string said;
  } cases[] = {
      {homeless.run({"job"}, no_home), "Invalid filename",
       "$HOME/.local/state/mervane/mervane.log: HOME is not set"},
      {homeless.run({"job"}), "File not found",
       homeless.at("no-such-home/.local/state/mervane/mervane.log") +
           ": HOME does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureReport("00010002", c.message), c.lost.out);
    EXPECT_EQ(217, c.lost.status);
    EXPECT_EQ("mervane: no run log at " + c.said +
                  "; set XDG_STATE_HOME to a folder of yours\r\n",
              c.lost.err);
    EXPECT_EQ("xxab", homeless.read("t"));
  }
  EXPECT_FALSE(fs::exists(homeless.at("no-such-home")));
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
      // Taken from the drive's working folder, which is the test's.
      {"a drive-relative path", "Z:state", ""},
      // From the drive's root; one backslash is no share.
      {"a root-relative path", "\\state", ""},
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
    RunSetup options;
    options.program = "run.bat";
    const RunResult r = dir.run({"job"}, options);
    if (c.log.empty()) {
      EXPECT_EQ(failureReport("00010002", "Invalid filename"), r.out);
      // Named by the variable, not as the path it gives.
      EXPECT_NE(std::string::npos, r.err.find("%LOCALAPPDATA%\\Mervane\\"))
          << r.err;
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
  const WindowsStateFolder shared(false);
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
  RunSetup options;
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

// A link in the place of %LOCALAPPDATA%\Mervane\ is refused, as a link in
// the place of the state folder is on Linux: it could lead the log to any
// file the run may write. Wine makes no link or junction of Windows' own,
// but shows a Unix link to a folder as a reparse point.
TEST(RunLog, LinkInThePlaceOfTheWindowsStateFolderIsRefused) {
  if (!systemFacts().windows) GTEST_SKIP() << "Windows' state folder";
  const WindowsStateFolder alone(true);
  ProgramDir dir(Build::kStateLogOnly);
  writeJob(dir);
  ASSERT_EQ(0, ::mkdir(dir.at("elsewhere").c_str(), 0700));
  dir.write("elsewhere/" + systemFacts().log_name, "not the log's\n");
  const std::string folder = systemFacts().local_app_data + "/Mervane";
  fs::remove_all(folder);
  fs::create_directory_symlink(dir.at("elsewhere"), folder);
  const RunResult r = dir.run({"job"});
  fs::remove(folder);
  EXPECT_EQ(failureReport("00010002", "Access denied"), r.out);
  EXPECT_EQ(217, r.status);
  EXPECT_TRUE(
      r.err.ends_with("\\Mervane\\" + systemFacts().log_name +
                      ": its folder is a link, not a folder of yours\r\n"))
      << r.err;
  EXPECT_EQ("not the log's\n", dir.read("elsewhere/" + systemFacts().log_name));
  EXPECT_EQ("xxab", dir.read("t"));
}

// On Windows the log is shared with readers alone: a reader that lets
// others write, as readers do, stops no run, while a second run is still
// refused (Failure.LogInUseEndsBeforeTheBannerAndKeepsThatLog).
TEST(RunLog, AReaderOfTheLogStopsNoRunOnWindows) {
  if (!systemFacts().windows) GTEST_SKIP() << "Windows' share modes";
  ProgramDir dir;
  writeJob(dir);
  const HeldLock reader(dir.at(systemFacts().log_name), Share::kReadWrite);
  const RunResult r = dir.run({"job"});
  EXPECT_EQ(patchedOnce(), r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(r.out, dir.log());
}

// --- Places that are not the run's own ---------------------------------------

// Two accounts of no name, as root makes them: the one whose run is tested,
// and another, whose files it finds in its way.
constexpr uid_t kUser = 64021;
constexpr uid_t kOther = 64022;

// Every entry under `root`, links not followed: its type, owner and mode,
// and a regular file's content or a link's target.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(root)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    std::string facts =
        std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " ";
    if (S_ISREG(info.st_mode)) facts += readFile(entry.path());
    if (S_ISLNK(info.st_mode)) facts += fs::read_symlink(entry.path());
    tree[fs::relative(entry.path(), root)] = facts;
  }
  return tree;
}

// What changed between two trees, by name: empty when nothing did.
std::string treeChanges(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::string changes;
  for (const auto& [name, facts] : before) {
    const auto now = after.find(name);
    if (now == after.end())
      changes += " removed " + name;
    else if (now->second != facts)
      changes += " changed " + name;
  }
  for (const auto& [name, facts] : after)
    if (!before.contains(name)) changes += " made " + name;
  return changes;
}

// A folder of `owner`'s with `mode`.
void makeFolderOf(const ProgramDir& dir, const std::string& name, uid_t owner,
                  mode_t mode) {
  ASSERT_EQ(0, ::mkdir(dir.at(name).c_str(), 0700)) << name;
  ASSERT_EQ(0, ::chown(dir.at(name).c_str(), owner, owner)) << name;
  ASSERT_EQ(0, ::chmod(dir.at(name).c_str(), mode)) << name;
}

void writeFileOf(const ProgramDir& dir, const std::string& name, uid_t owner,
                 mode_t mode, const std::string& content) {
  dir.write(name, content);
  ASSERT_EQ(0, ::chown(dir.at(name).c_str(), owner, owner)) << name;
  ASSERT_EQ(0, ::chmod(dir.at(name).c_str(), mode)) << name;
}

void linkOf(const ProgramDir& dir, const std::string& name, uid_t owner,
            const std::string& target) {
  ASSERT_EQ(0, ::symlink(target.c_str(), dir.at(name).c_str())) << name;
  ASSERT_EQ(0, ::lchown(dir.at(name).c_str(), owner, owner)) << name;
}

// A file of the user's own, "users-own", and a link to it at `name`, made
// by `owner`.
void linkToTheUsersFile(const ProgramDir& dir, const std::string& name,
                        uid_t owner) {
  writeFileOf(dir, "users-own", kUser, 0600, "the user's own\n");
  linkOf(dir, name, owner, dir.at("users-own"));
}

// The runs of these tests: as `uid` (root: none), killed after a generous
// while, so that a run that would wait for ever fails its test instead of
// hanging it. A refusal takes a fraction of a second.
constexpr int kMostSeconds = 10;
RunSetup runAs(uid_t uid) {
  RunSetup options;
  options.wrapper = {"timeout", "-s", "KILL", std::to_string(kMostSeconds)};
  if (uid != 0) {
    for (const std::string& word :
         {std::string("setpriv"), "--reuid=" + std::to_string(uid),
          "--regid=" + std::to_string(uid), std::string("--clear-groups")})
      options.wrapper.push_back(word);
  }
  return options;
}

const char* whyNotHere() {
  if (systemFacts().windows) return kLinuxStateFolder;
  if (::geteuid() != 0) return "other users' files need root";
  return nullptr;
}

// The name of a case run on `build`.
std::string caseName(const char* what, Build build) {
  return std::string(what) +
         (build == Build::kProgram ? "" : " (state folder only)");
}

// A run refused its log at `log` for `reason`: the report before any
// banner, one line on standard error that names the log and the reason,
// and nothing in the test's folder changed since `before`.
void expectRefused(const RunResult& r, const ProgramDir& dir,
                   const std::string& log, const std::string& reason,
                   const std::map<std::string, std::string>& before,
                   const std::string& what) {
  EXPECT_EQ(failureReport("00010002", "Access denied"), r.out) << what;
  EXPECT_EQ(217, r.status) << what;
  EXPECT_EQ(1u, splitLines(r.err).size()) << what << ": " << r.err;
  EXPECT_EQ(0u, r.err.rfind("mervane: no run log at ", 0)) << what;
  EXPECT_TRUE(r.err.ends_with(" at " + dir.at(log) + ": " + reason + "\r\n"))
      << what << ": " << r.err;
  EXPECT_EQ("", treeChanges(before, treeOf(dir.path()))) << what;
}

// Sets the run's XDG_STATE_HOME to `state_home`, where "@" at its start
// stands for the test's folder ("" for none), and its HOME to @/home.
void giveTheStateHome(const ProgramDir& dir, std::string state_home,
                      RunSetup& options) {
  if (!state_home.empty()) {
    state_home.replace(0, 1, dir.path());
    options.env = {"XDG_STATE_HOME=" + state_home};
  }
  options.env.push_back("HOME=" + dir.at("home"));
}

// A state folder that is not the run's own, in each way it can come, on
// both builds: the run is refused with its report and a line on standard
// error, changes no file and leaves no folder behind. The program's own
// build finds its folder refusing the user, or open to all, and turns to
// the state folder.
TEST(RunLogRefused, StateFolderThatIsNotTheRunsOwn) {
  if (const char* why = whyNotHere()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    uid_t runs_as;
    std::string state_home;  // "" for HOME=@/home; "@" is the test's folder
    std::function<void(const ProgramDir&)> plant;
    std::string log;  // where the log would go, under the test's folder
    std::string reason;
  };
  const std::string set_state_home =
      "; set XDG_STATE_HOME to a folder of yours";
  const Case cases[] = {
      {"root with a user's HOME, where the log is a link to a root-only file",
       0, "",
       [](const ProgramDir& dir) {
         makeFolderOf(dir, "home", kUser, 0700);
         makeFolderOf(dir, "home/.local", kUser, 0700);
         makeFolderOf(dir, "home/.local/state", kUser, 0700);
         makeFolderOf(dir, "home/.local/state/mervane", kUser, 0700);
         writeFileOf(dir, "root-only", 0, 0600, "root's own\n");
         linkOf(dir, "home/.local/state/mervane/mervane.log", kUser,
                dir.at("root-only"));
       },
       "home/.local/state/mervane/mervane.log",
       "HOME is another user's" + set_state_home},
      {"root with a user's HOME that has no state folder yet", 0, "",
       [](const ProgramDir& dir) { makeFolderOf(dir, "home", kUser, 0755); },
       "home/.local/state/mervane/mervane.log",
       "HOME is another user's" + set_state_home},
      {"a HOME that is a shared sticky folder", kUser, "",
       [](const ProgramDir& dir) {
         makeFolderOf(dir, "home", 0, 01777);
         makeFolderOf(dir, "home/.local", kOther, 0777);
       },
       "home/.local/state/mervane/mervane.log",
       "HOME is another user's" + set_state_home},
      {"another user's folder, 0755, the log in it a link to the user's file",
       kUser, "@/shared",
       [](const ProgramDir& dir) {
         makeFolderOf(dir, "shared/mervane", kOther, 0755);
         linkToTheUsersFile(dir, "shared/mervane/mervane.log", kOther);
       },
       "shared/mervane/mervane.log", "its folder is another user's"},
      {"another user's folder open to all, sticky", kUser, "@/shared",
       [](const ProgramDir& dir) {
         makeFolderOf(dir, "shared/mervane", kOther, 01777);
       },
       "shared/mervane/mervane.log", "its folder is another user's"},
      {"another user's folder with a log of 0666 that its owner locks", kUser,
       "@/shared",
       [](const ProgramDir& dir) {
         makeFolderOf(dir, "shared/mervane", kOther, 0777);
         writeFileOf(dir, "shared/mervane/mervane.log", kOther, 0666,
                     "the other's run\n");
       },
       "shared/mervane/mervane.log", "its folder is another user's"},
      {"the user's own folder, which the group may write, the log in it a "
       "link to the user's file",
       kUser, "@/shared",
       [](const ProgramDir& dir) {
         makeFolderOf(dir, "shared/mervane", kUser, 0770);
         ASSERT_EQ(0, ::chown(dir.at("shared/mervane").c_str(), kUser, kOther));
         linkToTheUsersFile(dir, "shared/mervane/mervane.log", kOther);
       },
       "shared/mervane/mervane.log", "its folder is writable by others"},
      {"the user's own folder, which others may write", kUser, "@/state",
       [](const ProgramDir& dir) {
         makeFolderOf(dir, "state", kUser, 0700);
         makeFolderOf(dir, "state/mervane", kUser, 0703);
       },
       "state/mervane/mervane.log", "its folder is writable by others"},
      {"a link, another user's, in the folder's place, to a folder of the "
       "user's own that holds a file of that name",
       kUser, "@/shared",
       [](const ProgramDir& dir) {
         makeFolderOf(dir, "notes", kUser, 0700);
         writeFileOf(dir, "notes/mervane.log", kUser, 0600, "the user's own\n");
         linkOf(dir, "shared/mervane", kOther, dir.at("notes"));
       },
       "shared/mervane/mervane.log",
       "its folder is a link, not a folder of yours"},
      {"a missing state folder in another user's folder", kUser,
       "@/others/state",
       [](const ProgramDir& dir) { makeFolderOf(dir, "others", kOther, 0777); },
       "others/state/mervane/mervane.log", "its folder is another user's"},
  };
  for (const Build build : {Build::kProgram, Build::kStateLogOnly}) {
    for (const Case& c : cases) {
      const std::string what = caseName(c.what, build);
      ProgramDir dir(build);
      writeJob(dir);
      // A folder that every user may write in, as /tmp.
      makeFolderOf(dir, "shared", 0, 01777);
      c.plant(dir);
      // The other user's run, which holds its log.
      std::optional<HeldLock> held;
      if (fs::exists(dir.at("shared/mervane/mervane.log")) &&
          modeOf(dir.at("shared/mervane/mervane.log")) == 0666)
        held.emplace(dir.at("shared/mervane/mervane.log"));
      RunSetup options = runAs(c.runs_as);
      // As root, the executable's folder is made one that all may write,
      // and its log must not be kept there either.
      if (c.runs_as == 0) ::chmod(dir.path().c_str(), 0777);
      giveTheStateHome(dir, c.state_home, options);
      const auto before = treeOf(dir.path());
      const RunResult r = dir.run({"job"}, options);
      ::chmod(dir.path().c_str(), 0775);
      expectRefused(r, dir, c.log, c.reason, before, what);
    }
  }
}

// What stands in the place of the log, in a folder of the user's own: the
// null device, or a link to it, which turns the log off; and what is
// refused at once, never waited on or written, a link of the user's own
// among them.
TEST(RunLogRefused, WhatStandsInTheLogsPlace) {
  if (const char* why = whyNotHere()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    std::function<void(const ProgramDir&)> plant;
    std::string reason;  // "" where the run goes through
  };
  const std::string log = "state/mervane/mervane.log";
  const Case cases[] = {
      {"a FIFO that no one reads",
       [&](const ProgramDir& dir) {
         ASSERT_EQ(0, ::mkfifo(dir.at(log).c_str(), 0600));
         ASSERT_EQ(0, ::chown(dir.at(log).c_str(), kUser, kUser));
       },
       "it is a FIFO, not a file"},
      {"a link to a FIFO that the test reads",
       [&](const ProgramDir& dir) {
         ASSERT_EQ(0, ::mkfifo(dir.at("fifo").c_str(), 0600));
         ASSERT_EQ(0, ::chown(dir.at("fifo").c_str(), kUser, kUser));
         linkOf(dir, log, kUser, dir.at("fifo"));
       },
       "it is a FIFO, not a file"},
      {"a socket",
       [&](const ProgramDir& dir) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(dir.at(log).size(), sizeof address.sun_path);
         const std::string name = dir.at(log);
         std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
         ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address),
                             sizeof address));
         ::close(fd);
         ASSERT_EQ(0, ::chown(dir.at(log).c_str(), kUser, kUser));
       },
       "it is a socket, not a file"},
      {"a link to a device",
       [&](const ProgramDir& dir) { linkOf(dir, log, kUser, "/dev/zero"); },
       "it is a device, not a file"},
      {"a link to the null device",
       [&](const ProgramDir& dir) { linkOf(dir, log, kUser, "/dev/null"); },
       ""},
      // Even the user's own: it could lead the log into the job file or
      // the target.
      {"a link to a file of the user's own",
       [&](const ProgramDir& dir) { linkToTheUsersFile(dir, log, kUser); },
       "it is a link, not a file"},
  };
  for (const Build build : {Build::kProgram, Build::kStateLogOnly}) {
    for (const Case& c : cases) {
      const std::string what = caseName(c.what, build);
      ProgramDir dir(build);
      writeJob(dir);
      makeFolderOf(dir, "state", kUser, 0700);
      makeFolderOf(dir, "state/mervane", kUser, 0700);
      c.plant(dir);
      // A reader on the FIFO, had the run opened it, would get its lines.
      const int reader =
          ::open(dir.at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      RunSetup options = runAs(kUser);
      options.env = {"XDG_STATE_HOME=" + dir.at("state")};
      const auto before = treeOf(dir.path());
      const RunResult r = dir.run({"job"}, options);
      char byte;
      if (reader >= 0) {
        EXPECT_GE(0, ::read(reader, &byte, 1)) << what;
        ::close(reader);
      }
      if (c.reason.empty()) {
        EXPECT_EQ(patchedOnce(), r.out) << what;
        EXPECT_EQ(0, r.status) << what;
        if (fs::exists(dir.at("users-own"))) {
          EXPECT_EQ(r.out, dir.read("users-own")) << what;
        }
        continue;
      }
      expectRefused(r, dir, log, c.reason, before, what);
      EXPECT_EQ("xxab", dir.read("t")) << what;
    }
  }
}

// Where each user has a group of their own (umask 002), the folders on the
// way to the state folder are the group's to write too: they take the log,
// in a folder made for the user alone.
TEST(RunLogRefused, GroupWritableFoldersOnTheWayStillTakeTheLog) {
  if (const char* why = whyNotHere()) GTEST_SKIP() << why;
  for (const Build build : {Build::kProgram, Build::kStateLogOnly}) {
    ProgramDir dir(build);
    writeJob(dir);
    makeFolderOf(dir, "home", kUser, 0775);
    makeFolderOf(dir, "home/.local", kUser, 0775);
    makeFolderOf(dir, "home/.local/state", kUser, 0775);
    RunSetup options = runAs(kUser);
    options.env = {"HOME=" + dir.at("home")};
    const RunResult r = dir.run({"job"}, options);
    EXPECT_EQ(patchedOnce(), r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(r.out, dir.read("home/.local/state/mervane/mervane.log"));
    EXPECT_EQ(0700u, modeOf(dir.at("home/.local/state/mervane")));
  }
}

// Beside the executable, a folder that all may write (sticky or not) is no
// one's own: another user may have put a link where the log goes. The run
// keeps its log in its state folder instead.
TEST(RunLogRefused, FolderOpenToAllBesideTheExecutableSendsTheLogAway) {
  if (const char* why = whyNotHere()) GTEST_SKIP() << why;
  for (const mode_t mode : {mode_t{0777}, mode_t{01777}}) {
    for (const uid_t uid : {kUser, uid_t{0}}) {
      const std::string what =
          "mode " + std::to_string(mode) + " as " + std::to_string(uid);
      ProgramDir dir;
      writeJob(dir);
      makeFolderOf(dir, "state", uid, 0700);
      linkToTheUsersFile(dir, systemFacts().log_name, kOther);
      if (uid == 0) {
        ASSERT_EQ(0, ::chown(dir.at("users-own").c_str(), 0, 0));
      }
      ::chmod(dir.path().c_str(), mode);
      RunSetup options = runAs(uid);
      options.env = {"XDG_STATE_HOME=" + dir.at("state")};
      const RunResult r = dir.run({"job"}, options);
      ::chmod(dir.path().c_str(), 0775);
      EXPECT_EQ(patchedOnce(), r.out) << what;
      EXPECT_EQ(r.out, dir.read("state/mervane/mervane.log")) << what;
      EXPECT_EQ("the user's own\n", dir.read("users-own")) << what;
    }
  }
}

// --- The log is the run's own file -------------------------------------------

// The test's folder, beside the executable, made `owner`'s (group `group`)
// with `mode` for one run, and given back as the harness made it after.
class ExecutableFolderAs {
 public:
  ExecutableFolderAs(const ProgramDir& dir, uid_t owner, gid_t group,
                     mode_t mode)
      : path_(dir.path()) {
    EXPECT_EQ(0, ::chown(path_.c_str(), owner, group));
    EXPECT_EQ(0, ::chmod(path_.c_str(), mode));
  }
  ~ExecutableFolderAs() {
    ::chown(path_.c_str(), 0, 65534);
    ::chmod(path_.c_str(), 0775);
  }
  ExecutableFolderAs(const ExecutableFolderAs&) = delete;
  ExecutableFolderAs& operator=(const ExecutableFolderAs&) = delete;

 private:
  std::string path_;
};

// Beside the executable, only a folder of the run's own or root's that no
// one else may write keeps the log: in any other, someone else may have put
// a link where the log goes. A link planted there to a file of the run's
// user is left alone, and the log goes to the state folder.
TEST(RunLogRefused, FolderBesideTheExecutableThatIsNotTheRunsOwnIsPassedOver) {
  if (const char* why = whyNotHere()) GTEST_SKIP() << why;
  const struct {
    const char* what;
    uid_t folder_owner;
    gid_t folder_group;
    mode_t folder_mode;
    uid_t planted_by;
    uid_t runs_as;
  } cases[] = {
      // sudo ./mervane job, in an archive the user unpacked.
      {"root's run in a user's folder", kUser, kUser, 0755, kUser, 0},
      // The group may not replace the program, but may plant a link.
      {"root's run in root's sticky folder that a group may write", 0, kOther,
       03775, kOther, 0},
      {"a run of a user outside the group there", 0, kOther, 03775, kOther,
       kUser},
      {"root's run in root's folder that a group may write, not sticky", 0,
       kOther, 02775, kOther, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramDir dir;
    writeJob(dir);
    makeFolderOf(dir, "state", c.runs_as, 0700);
    writeFileOf(dir, "victims", c.runs_as, 0600, "the victim's own\n");
    linkOf(dir, systemFacts().log_name, c.planted_by, dir.at("victims"));
    RunSetup options = runAs(c.runs_as);
    options.env = {"XDG_STATE_HOME=" + dir.at("state")};
    RunResult r;
    {
      const ExecutableFolderAs folder(dir, c.folder_owner, c.folder_group,
                                      c.folder_mode);
      r = dir.run({"job"}, options);
    }
    EXPECT_EQ(patchedOnce(), r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("the victim's own\n", dir.read("victims"));
    EXPECT_EQ(r.out, dir.read("state/mervane/mervane.log"));
  }
}

// A reader of a log that others may read -- one that an earlier version
// made 0644 -- holds it open read-only, locked in each way a reader can:
// neither stops a run of the log's owner or of root. The log is the user's
// alone after the run.
TEST(RunLogRefused, AReadersLockStopsNoRun) {
  if (const char* why = whyNotHere()) GTEST_SKIP() << why;
  enum class Lock { kFlock, kOfdRead };
  for (const uid_t owner : {kUser, uid_t{0}}) {
    for (const Lock lock : {Lock::kFlock, Lock::kOfdRead}) {
      const std::string what =
          std::string(lock == Lock::kFlock ? "flock" : "OFD read lock") +
          " against " + std::to_string(owner);
      ProgramDir dir;
      writeJob(dir);
      writeFileOf(dir, systemFacts().log_name, owner, 0644,
                  "an earlier run's\r\n");
      const std::string log = dir.at(systemFacts().log_name);
      // The reader, another user, holds it until the test closes `go`.
      int ready[2], go[2];
      ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
      ASSERT_EQ(0, ::pipe2(go, O_CLOEXEC));
      const pid_t reader = ::fork();
      if (reader == 0) {
        ::close(go[1]);
        ::close(ready[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 ||
            ::setuid(kOther) != 0)
          ::_exit(1);
        const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock read_lock {};
        read_lock.l_type = F_RDLCK;
        read_lock.l_whence = SEEK_SET;
        const bool held =
            fd >= 0 &&
            (lock == Lock::kFlock ? ::flock(fd, LOCK_EX | LOCK_NB) == 0
                                  : ::fcntl(fd, F_OFD_SETLK, &read_lock) == 0);
        const char said = held ? 'y' : 'n';
        if (::write(ready[1], &said, 1) != 1) ::_exit(1);
        char byte;
        while (::read(go[0], &byte, 1) > 0) {
        }
        ::_exit(0);
      }
      ::close(ready[1]);
      ::close(go[0]);
      char said = 'n';
      EXPECT_EQ(1, ::read(ready[0], &said, 1)) << what;
      EXPECT_EQ('y', said) << what << ": the reader could not lock the log";
      RunSetup options = runAs(owner);
      RunResult r;
      {
        const ExecutableFolderAs folder(dir, owner, owner, 0755);
        r = dir.run({"job"}, options);
      }
      ::close(go[1]);
      ::waitpid(reader, nullptr, 0);
      ::close(ready[0]);
      EXPECT_EQ(patchedOnce(), r.out) << what;
      EXPECT_EQ(0, r.status) << what;
      EXPECT_EQ("", r.err) << what;
      EXPECT_EQ(r.out, dir.log()) << what;
      EXPECT_EQ(0600u, modeOf(log)) << what;
    }
  }
}

// The user's own links in the log's place: one to the target or to the job
// file would have the run write over it, so each leaves both byte for byte
// as they were. A log the run makes is the user's alone.
TEST(RunLog, TheUsersOwnLinksInTheLogsPlaceChangeNothing) {
  if (systemFacts().windows) GTEST_SKIP() << "links of Linux's";
  const struct {
    const char* what;
    const char* to;  // the file linked to
    bool hard;
    const char* reason;
  } cases[] = {
      {"a link to the target", "t", false, "it is a link, not a file"},
      {"a link to the job file", "job", false, "it is a link, not a file"},
      {"a hard link to the target", "t", true,
       "it has other names (hard links)"},
      {"a hard link to the job file", "job", true,
       "it has other names (hard links)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramDir dir;
    writeJob(dir);
    const std::string log = dir.at(systemFacts().log_name);
    ASSERT_EQ(0, c.hard ? ::link(dir.at(c.to).c_str(), log.c_str())
                        : ::symlink(dir.at(c.to).c_str(), log.c_str()));
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = dir.run({"job"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(failureReport("00010002", "Access denied"), r.out);
    EXPECT_EQ(217, r.status);
    EXPECT_EQ("mervane: no run log at " + log + ": " + c.reason + "\r\n",
              r.err);
    EXPECT_EQ("xxab", dir.read("t"));
    EXPECT_EQ("t\nab\nba\n", dir.read("job"));
    EXPECT_LT(took, std::chrono::seconds(1));
  }

  ProgramDir fresh;
  writeJob(fresh);
  const RunResult r = fresh.run({"job"});
  EXPECT_EQ(patchedOnce(), r.out);
  EXPECT_EQ(0600u, modeOf(fresh.at(systemFacts().log_name)));
}

// A log the run makes is the user's alone from the start: made with no
// bits for others, not narrowed after, when a reader could open it first.
TEST(RunLog, AMadeLogIsNeverOpenToOthers) {
  if (systemFacts().windows) GTEST_SKIP() << "Linux's modes";
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  ProgramDir dir;
  writeJob(dir);
  RunSetup traced;
  traced.wrapper = {"strace", "-qq",         "-o", dir.at("trace.txt"),
                    "-e",     "trace=openat"};
  const RunResult r = dir.run({"job"}, traced);
  EXPECT_EQ(patchedOnce(), r.out);
  std::istringstream trace(dir.read("trace.txt"));
  int made = 0;
  for (std::string line; std::getline(trace, line);) {
    if (line.find("/" + systemFacts().log_name + "\"") == std::string::npos &&
        line.find("\"" + systemFacts().log_name + "\"") == std::string::npos)
      continue;
    if (line.find("O_CREAT") == std::string::npos) continue;
    ++made;
    EXPECT_NE(std::string::npos, line.find(", 0600)")) << line;
  }
  EXPECT_EQ(1, made);
  EXPECT_EQ(0600u, modeOf(dir.at(systemFacts().log_name)));
}

// The run log named as the job file is read as a job, and never emptied or
// written; named as the target, it is refused. Standard error says which.
TEST(RunLog, TheRunLogNamedAsTheJobFileOrTheTarget) {
  // Standard error names the log: under wine by its Windows name.
  const std::string in_folder = systemFacts().windows ? "\\" : "/";
  ProgramDir dir;
  writeJob(dir);
  const std::string log_name = systemFacts().log_name;
  dir.write(log_name, "t\nab\nba\n");
  const RunResult as_job = dir.run({log_name});
  EXPECT_EQ(bannerLines() + crlfLines({opening(log_name), opening("t"),
                                       patchedAt(2), "Done!"}),
            as_job.out);
  EXPECT_EQ(0, as_job.status);
  EXPECT_EQ(0u, as_job.err.rfind("mervane: no run log at ", 0)) << as_job.err;
  EXPECT_TRUE(
      as_job.err.ends_with(in_folder + log_name + ": it is the job file\r\n"))
      << as_job.err;
  EXPECT_EQ(1u, splitLines(as_job.err).size()) << as_job.err;
  EXPECT_EQ("t\nab\nba\n", dir.read(log_name));
  EXPECT_EQ("xxba", dir.read("t"));

  dir.write("job", log_name + "\nab\nba\n");
  const RunResult as_target = dir.run({"job"});
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening(log_name)}) +
                failureReport("00030001", "Access denied"),
            as_target.out);
  EXPECT_EQ(217, as_target.status);
  EXPECT_EQ(0u,
            as_target.err.rfind("mervane: the target is the run log at ", 0))
      << as_target.err;
  EXPECT_TRUE(as_target.err.ends_with(in_folder + log_name + "\r\n"))
      << as_target.err;
  EXPECT_EQ(1u, splitLines(as_target.err).size()) << as_target.err;
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening(log_name)}),
            dir.read(log_name));
}

// A log that cannot be written out whole at an end whose report names
// another cause: standard error says that it is short, and why.
TEST(RunLog, ALogLeftShortAtAFailureIsSaidToBeShort) {
  if (systemFacts().windows) GTEST_SKIP() << "Linux's file size limit";
  ProgramDir dir;
  writeJob(dir);
  HeldLock held(dir.at("t"));
  // The limit holds for every file written: the console is a pipe.
  RunSetup options;
  options.console = Console::kPipe;
  options.max_file_size = 100;
  const RunResult r = dir.run({"job"}, options);
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t")}) +
                failureReport(systemFacts().target_held_code, "Access denied"),
            r.out);
  EXPECT_EQ(217, r.status);
  EXPECT_EQ("mervane: the run log at " + dir.exe() +
                ".log is short: File too large\r\n",
            r.err);
  EXPECT_EQ(100u, dir.log().size());
}

// The log's name is the executable's, whatever the kernel says of one
// deleted since it started; one run from memory has no folder of its own
// and keeps its log in the state folder. Each runs by a descriptor that a
// shell holds: of the copy it deletes, or of a memory file of the test's.
TEST(RunLog, AnExecutableDeletedOrInMemoryStillNamesItsLog) {
  if (systemFacts().windows) GTEST_SKIP() << "Linux's executables";
  if (underEmulator()) GTEST_SKIP() << "the emulator, not the program, runs";
  ProgramDir dir;
  writeJob(dir);
  RunSetup deleted;
  deleted.wrapper = {"sh", "-c",
                     "exec 3<\"$0\" && rm \"$0\" && "
                     "exec /proc/self/fd/3 \"$@\""};
  const RunResult gone = dir.run({"job"}, deleted);
  EXPECT_EQ(patchedOnce(), gone.out);
  EXPECT_EQ(gone.out, dir.log());
  EXPECT_FALSE(fs::exists(dir.exe()));

  ProgramDir in_memory;
  writeJob(in_memory);
  makeFolder(in_memory, "state");
  const int memory = ::memfd_create(systemFacts().exe_name.c_str(), 0);
  ASSERT_GE(memory, 0);
  const std::string program = readFile(in_memory.exe());
  ASSERT_EQ(static_cast<ssize_t>(program.size()),
            ::write(memory, program.data(), program.size()));
  RunSetup from_memory;
  from_memory.env = {"XDG_STATE_HOME=" + in_memory.at("state")};
  from_memory.wrapper = {"sh", "-c",
                         "exec /proc/" + std::to_string(::getpid()) + "/fd/" +
                             std::to_string(memory) + " \"$@\""};
  const RunResult run = in_memory.run({"job"}, from_memory);
  ::close(memory);
  EXPECT_EQ(patchedOnce(), run.out);
  EXPECT_EQ(run.out,
            in_memory.read("state/mervane/" + systemFacts().exe_name + ".log"));
  EXPECT_FALSE(fs::exists(in_memory.at(systemFacts().log_name)));
}

// On the way to the state folder a link is followed only where it is the
// user's own or root's; an XDG_STATE_HOME that steps back is refused; and
// folders made on the way are the user's alone whatever the umask.
TEST(RunLogRefused, TheWayToTheStateFolder) {
  if (const char* why = whyNotHere()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    uid_t runs_as;
    std::string state_home;  // "" for HOME=@/home; "@" is the test's folder
    std::function<void(const ProgramDir&)> plant;
    std::string log;     // where the log goes, or would go
    std::string reason;  // "" where it goes there
    std::vector<std::string> made_for_the_user_alone = {};
    std::string umask = "";
  };
  const Case cases[] = {
      {"another user's link on the way", kUser, "@/shared/link/state",
       [](const ProgramDir& dir) {
         makeFolderOf(dir, "mine", kUser, 0700);
         linkOf(dir, "shared/link", kOther, dir.at("mine"));
       },
       "shared/link/state/mervane/mervane.log",
       "a link on the way to it is another user's"},
      // sudo -E: the user's XDG_STATE_HOME, a link of theirs to root's.
      {"root with a user's link for XDG_STATE_HOME", 0, "@/home/state",
       [](const ProgramDir& dir) {
         makeFolderOf(dir, "home", kUser, 0700);
         makeFolderOf(dir, "roots", 0, 0700);
         linkOf(dir, "home/state", kUser, dir.at("roots"));
       },
       "home/state/mervane/mervane.log",
       "a link on the way to it is another user's"},
      {"an XDG_STATE_HOME that steps back", kUser, "@/state/../elsewhere",
       [](const ProgramDir& dir) { makeFolderOf(dir, "state", kUser, 0700); },
       "state/../elsewhere/mervane/mervane.log",
       "XDG_STATE_HOME steps back with \"..\""},
      {"the user's own link on the way",
       kUser,
       "@/mine-link/state",
       [](const ProgramDir& dir) {
         makeFolderOf(dir, "mine", kUser, 0700);
         linkOf(dir, "mine-link", kUser, dir.at("mine"));
       },
       "mine/state/mervane/mervane.log",
       "",
       {"mine/state", "mine/state/mervane"}},
      {"folders made under umask 0377",
       kUser,
       "",
       [](const ProgramDir& dir) { makeFolderOf(dir, "home", kUser, 0700); },
       "home/.local/state/mervane/mervane.log",
       "",
       {"home/.local", "home/.local/state", "home/.local/state/mervane"},
       "0377"},
  };
  for (const Build build : {Build::kProgram, Build::kStateLogOnly}) {
    for (const Case& c : cases) {
      const std::string what = caseName(c.what, build);
      ProgramDir dir(build);
      writeJob(dir);
      makeFolderOf(dir, "shared", 0, 01777);
      c.plant(dir);
      RunSetup options = runAs(c.runs_as);
      if (!c.umask.empty()) {
        for (const std::string& word :
             {std::string("sh"), std::string("-c"),
              "umask " + c.umask + " && exec \"$0\" \"$@\""})
          options.wrapper.push_back(word);
      }
      if (c.runs_as == 0) ::chmod(dir.path().c_str(), 0777);
      giveTheStateHome(dir, c.state_home, options);
      const auto before = treeOf(dir.path());
      const auto started = std::chrono::steady_clock::now();
      const RunResult r = dir.run({"job"}, options);
      const auto took = std::chrono::steady_clock::now() - started;
      ::chmod(dir.path().c_str(), 0775);
      if (!c.reason.empty()) {
        expectRefused(r, dir, c.log, c.reason, before, what);
        EXPECT_LT(took, std::chrono::seconds(1)) << what;
        continue;
      }
      EXPECT_EQ(patchedOnce(), r.out) << what;
      EXPECT_EQ(r.out, dir.read(c.log)) << what;
      EXPECT_EQ(0600u, modeOf(dir.at(c.log))) << what;
      for (const std::string& folder : c.made_for_the_user_alone)
        EXPECT_EQ(0700u, modeOf(dir.at(folder))) << what << ": " << folder;
    }
  }
}

// The words of a state folder that the environment does not give: a path
// as the system names it, and a relative XDG_STATE_HOME named for what it
// is.
TEST(RunLog, TheStateFolderIsNamedAsTheSystemNamesIt) {
  if (systemFacts().windows) GTEST_SKIP() << kLinuxStateFolder;
  const struct {
    const char* what;
    std::vector<std::string> env;  // "@" stands for the test's folder
    std::string said;
  } cases[] = {
      {"an empty HOME",
       {"HOME="},
       "$HOME/.local/state/mervane/mervane.log: HOME is empty; set "
       "XDG_STATE_HOME to a folder of yours"},
      {"a relative XDG_STATE_HOME and no home",
       {"XDG_STATE_HOME=state", "HOME=@/gone"},
       "@/gone/.local/state/mervane/mervane.log: HOME does not exist, and "
       "XDG_STATE_HOME is not a full path"},
      {"a HOME that is a file",
       {"HOME=@/file"},
       "@/file/.local/state/mervane/mervane.log: HOME does not exist as a "
       "folder; set "
       "XDG_STATE_HOME to a folder of yours"},
      {"separators doubled and at the end",
       {"XDG_STATE_HOME=@//file//"},
       "@/file/mervane/mervane.log: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramDir dir(Build::kStateLogOnly);
    writeJob(dir);
    dir.write("file", "");
    RunSetup options;
    for (std::string entry : c.env) {
      if (const std::size_t at = entry.find('@'); at != std::string::npos)
        entry.replace(at, 1, dir.path());
      options.env.push_back(entry);
    }
    std::string said = c.said;
    if (const std::size_t at = said.find('@'); at != std::string::npos)
      said.replace(at, 1, dir.path());
    const RunResult r = dir.run({"job"}, options);
    EXPECT_EQ(217, r.status);
    EXPECT_EQ("mervane: no run log at " + said + "\r\n", r.err);
    EXPECT_EQ("xxab", dir.read("t"));
  }
}

// Another run, or another process, changes the state folder while a run is
// held making it or opening its log there (strace holds the call on its way
// in): a second first run finds the program's folder made as it makes it,
// and takes it; a folder put in the place of the one the run opened does
// not get the log, which goes into the folder opened; a FIFO put in the
// log's place after the check by name is refused, never waited on.
TEST(RunLogRace, TheStateFolderChangedWhileTheRunIsHeld) {
  if (systemFacts().windows) GTEST_SKIP() << kLinuxStateFolder;
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  const std::string& log = systemFacts().log_name;
  const struct {
    const char* what;
    CallHold hold;
    // Where it is held: the call's number and arguments.
    std::function<bool(pid_t, const std::vector<std::uint64_t>&)> held;
    bool folder_made;  // before the run
    std::function<void(const ProgramDir&)> act;
    std::string log_in;  // the folder the log lands in, or "" for refused
  } cases[] = {
      {"another first run makes the program's folder",
       // The run's only mkdirat: the folder does not exist yet.
       {.call = "mkdirat", .path = ""},
       [](pid_t, const std::vector<std::uint64_t>& call) {
         return call[0] == SYS_mkdirat;
       },
       false,
       [](const ProgramDir& dir) {
         ASSERT_EQ(0, ::mkdir(dir.at("state/mervane").c_str(), 0700));
       },
       "state/mervane"},
      // Held at the check of the folder as opened: fstat(), which the C
      // library makes a newfstatat of the descriptor itself.
      {"the program's folder swapped after its open",
       {.call = "newfstatat", .path = "state/mervane"},
       [](pid_t pid, const std::vector<std::uint64_t>& call) {
         return call[0] == SYS_newfstatat && call[4] == AT_EMPTY_PATH &&
                pathOfDescriptor(pid, call[1]).ends_with("/state/mervane");
       },
       true,
       [](const ProgramDir& dir) {
         ASSERT_EQ(0, ::rename(dir.at("state/mervane").c_str(),
                               dir.at("state/opened").c_str()));
         ASSERT_EQ(0, ::mkdir(dir.at("state/mervane").c_str(), 0700));
       },
       "state/opened"},
      // Held on its way out of the check by name, in the folder.
      {"a FIFO put in the log's place after the check by name",
       {.call = "newfstatat",
        .path = "state/mervane",
        .delay = "when=2:delay_exit"},
       [](pid_t pid, const std::vector<std::uint64_t>& call) {
         return call[0] == SYS_newfstatat && call[4] == AT_SYMLINK_NOFOLLOW &&
                pathOfDescriptor(pid, call[1]).ends_with("/state/mervane");
       },
       true,
       [&log](const ProgramDir& dir) {
         ASSERT_EQ(0, ::unlink(dir.at("state/mervane/" + log).c_str()));
         ASSERT_EQ(0, ::mkfifo(dir.at("state/mervane/" + log).c_str(), 0600));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramDir dir(Build::kStateLogOnly);
    writeJob(dir);
    ASSERT_EQ(0, ::mkdir(dir.at("state").c_str(), 0700));
    if (c.folder_made) {
      ASSERT_EQ(0, ::mkdir(dir.at("state/mervane").c_str(), 0700));
    }
    RunSetup options;
    options.env = {"XDG_STATE_HOME=" + dir.at("state")};
    // strace names the folder as the system does, by its full path, and
    // takes a call on a descriptor of it as one on it. The log is there,
    // empty, for the FIFO to take its place.
    CallHold hold = c.hold;
    if (!hold.path.empty()) hold.path = dir.at(hold.path);
    if (c.folder_made) {
      dir.write("state/mervane/" + log, "");
      ::chmod(dir.at("state/mervane/" + log).c_str(), 0600);
    }
    options.wrapper = straceWords(hold);
    RunningProgram running = dir.start({"job"}, options);
    // Held before the banner, so at no line: by the call alone.
    ASSERT_TRUE(waitUntilTreeInCall(running.pid(), c.held)) << "never held";
    c.act(dir);
    // A reader on the FIFO, had the run opened it, would get its lines.
    const int reader = c.log_in.empty()
                           ? ::open(dir.at("state/mervane/" + log).c_str(),
                                    O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                           : -1;
    const RunResult r = running.wait();
    if (reader >= 0) {
      char byte;
      EXPECT_GE(0, ::read(reader, &byte, 1));
      ::close(reader);
    }
    if (c.log_in.empty()) {
      EXPECT_EQ(217, r.status) << r.out;
      EXPECT_NE(std::string::npos, r.err.find("it is a FIFO, not a file"))
          << r.err;
      EXPECT_EQ("xxab", dir.read("t"));
      continue;
    }
    EXPECT_EQ(patchedOnce(), r.out) << r.err;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(r.out, dir.read(c.log_in + "/" + log));
    if (c.log_in != "state/mervane") {
      EXPECT_TRUE(fs::is_empty(dir.at("state/mervane")));
    }
  }
}

}  // namespace
}  // namespace mervane_test
