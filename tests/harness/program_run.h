// Runs the built executable from a private temporary folder, so that its run
// log lands there and tests can run in parallel. A cross build's executable
// runs under its emulator: a Windows one, mervane.exe, under wine.
#ifndef MERVANE_TESTS_HARNESS_PROGRAM_RUN_H_
#define MERVANE_TESTS_HARNESS_PROGRAM_RUN_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace mervane_test {

struct RunResult;

// The expectations that differ between the systems the program is built
// for, as data; everything else the tests expect of both.
struct SystemFacts {
  bool windows = false;  // mervane.exe, run under wine
  std::string exe_name;
  std::string log_name;  // the executable's name and ".log"
  // The report's code when another program holds the target or the run
  // log: Linux opens, then fails to lock; Windows fails to open, for the
  // share mode of the first.
  std::string target_held_code;
  std::string log_held_code;
  // The system's text when the console's reader has gone, and when there is
  // no standard output at all. Wine fails the write with its own code, 233,
  // which the program reports as Windows' 232: "Pipe closed" is wine's text
  // for that.
  std::string closed_pipe_text;
  std::string no_console_text;
  // A file with no storage behind it.
  std::string null_device;
  // Windows: the Linux path of the user's %LOCALAPPDATA% in wine's prefix,
  // which wine sets from the prefix whatever the Linux environment says.
  std::string local_app_data;
  // The signals that stop a run. Wine runs no handler for SIGTERM and
  // SIGHUP; SIGINT reaches the console handler.
  std::vector<int> stop_signals;
  // Linux: the executable has no program interpreter (a static PIE, as the
  // archives hold it), so no loader reads LD_PRELOAD for it.
  bool linked_statically = false;
  // Empty when `r` ended as a stop by `signal_number` ends: on Linux by
  // that signal itself, on Windows with the status of Ctrl-C.
  std::string stopEndMismatch(const RunResult& r, int signal_number) const;
};
const SystemFacts& systemFacts();

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  int signal = 0;   // the signal that ended the process, or 0 if it exited
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// The wine prefix the emulator runs mervane.exe in (cmake/wine-run PREFIX
// ...), or "" where the build is not for Windows.
std::string winePrefix();

// Whether the program runs under an emulator (a cross build's: qemu for
// another CPU). There a tracer or a resource count sees the emulator.
bool underEmulator();

// What the program's standard output is.
enum class Console {
  kMemory,           // a memory file, read at any time: never blocks
  kPipe,             // a pipe that the test reads, so it sets the pace
  kNonBlockingPipe,  // the same with O_NONBLOCK set on the program's end
  kClosedPipe,       // a pipe whose reading end is already closed
  // Windows only: a Windows pipe that is not read until the program has
  // ended (tests/tools/unread_pipe.cc), after which its bytes follow
  // "full\n" in the output. "full" comes once it holds pipe_full_at bytes.
  kUnreadWindowsPipe,
};

// How a preload makes the program read a window of the target that it can
// map, by the page fault counts it hands the program: the harness's own
// words, not the program's.
enum class ForcedRead {
  kChosen,  // no preload: as the program chooses, by the mapping's faults
  kMapped,  // through its mapping, as where faults are few
  kCopied,  // in copies, as where they are many
};

struct RunSetup {
  // Run as nobody (uid and gid 65534) with no supplementary groups.
  bool unprivileged = false;
  Console console = Console::kMemory;
  // Start with standard output, or standard error, closed.
  bool no_stdout = false;
  bool no_stderr = false;
  // A limit on open descriptors (RLIMIT_NOFILE), or 0 for none.
  int max_open_files = 0;
  // Words put in front of the program, for example strace and its options.
  std::vector<std::string> wrapper;
  // NAME=VALUE entries added to the environment, and names removed from
  // it. On Linux every run starts with HOME naming a folder that does not
  // exist and no XDG_STATE_HOME, so that no run log of a test's lands in the
  // user's own state folder.
  std::vector<std::string> env;
  std::vector<std::string> env_removed;
  // Shared mappings refused by a preloaded library (see through()); the run
  // fails its test unless the library took hold in the program.
  bool refuse_shared_maps = false;
  // How a window that can be mapped is read: as the program chooses, or
  // made its choice for it by a preloaded library that sets the page fault
  // counts it weighs a mapping by, which must take hold likewise.
  ForcedRead forced_read = ForcedRead::kChosen;
  // Folder to run in, relative to the temporary folder ("" for itself).
  std::string cwd;
  // The executable to run, relative to the temporary folder, in place of
  // the copy there ("" for that copy).
  std::string program;
  // Limits on the size of any file written (RLIMIT_FSIZE) and on the
  // address space (RLIMIT_AS), in bytes, or 0 for none.
  std::int64_t max_file_size = 0;
  std::int64_t max_address_space = 0;
  // Signals blocked, and signals ignored, at the start, as a parent may
  // leave them.
  std::vector<int> blocked_signals;
  std::vector<int> ignored_signals;
  // On a pipe console: its capacity (F_SETPIPE_SZ, at least a page), or 0
  // for the default, and bytes already in it when the program starts.
  int pipe_capacity = 0;
  std::string pipe_prefill;
  std::size_t pipe_full_at = 0;
  // A file opened for writing as standard output in place of the console,
  // or "" for none.
  std::string stdout_file;
  // Windows only: a console event (0 Ctrl-C, 1 Ctrl-Break) sent to the
  // program as the system sends it, once its output holds
  // `console_event_after` (tests/tools/console_event.cc); -1 for none.
  int console_event = -1;
  std::string console_event_after;
};

// The two ways a run can be made to store its replacements: through a
// mapping of the window (its reads forced through the mapping too), and with
// a positioned write, as where the file system refuses shared mappings (a
// preloaded library refuses them).
enum class ForcedStore { kMapped, kPositioned };

// The ways of reading a window that the mapped method has; through() takes
// kMapped. Where no preload reaches the program, only its own choice.
std::vector<ForcedRead> forcedReadsOf(ForcedStore method);
inline const char* forcedReadName(ForcedRead read) {
  return read == ForcedRead::kMapped   ? "through its mapping"
         : read == ForcedRead::kCopied ? "in copies"
                                       : "as chosen";
}

// Options that run the program storing by `method`; where no preload
// reaches the program, as it chooses.
RunSetup through(ForcedStore method, Console console = Console::kMemory);

// The runs of a test whose point is not the way of reading or storing:
// each forced store method where a preload reaches the program, else the
// program's own choice alone (a statically linked one), named for traces.
struct RunWay {
  std::string name;
  RunSetup options;
};
std::vector<RunWay> waysThatReach(Console console = Console::kMemory);

// Why no preloaded library can reach the program (it is linked statically),
// or nullptr where one can. A run that asks for one there fails its test,
// as one where it did not take hold.
const char* whyNoPreloadReachesTheProgram();

// Skips the test where no preload reaches the program: for a test whose
// runs force their way with one (through() and forced_read do, on Linux).
#define MERVANE_SKIP_WHERE_NO_PRELOAD_REACHES()                            \
  do {                                                                     \
    if (const char* why = ::mervane_test::whyNoPreloadReachesTheProgram()) \
      GTEST_SKIP() << why;                                                 \
  } while (false)

// The base of the tests run once for each ForcedStore, whose runs take it
// by through(), with a preload. Where none reaches the program (a static
// one), kPositioned skips, as only a preload refuses shared mappings, and
// kMapped runs as the program chooses: it maps a window with no hole, and
// keeps the mapping for one dense with matches. A test whose point is the
// way a run was made to take skips there too.
class ForcedStoreTest : public testing::TestWithParam<ForcedStore> {
 protected:
  void SetUp() override {
    if (GetParam() == ForcedStore::kPositioned)
      MERVANE_SKIP_WHERE_NO_PRELOAD_REACHES();
  }
};

// The store methods the executable under test has: both on Linux; on
// Windows no preload reaches it, so only its own way (copies, and views of
// dense windows: windows_views_test.cc), run as kPositioned.
std::vector<ForcedStore> forcedStoresOfTheSystem();

// Names the instances of a test with a ForcedStore parameter.
inline std::string forcedStoreName(
    const testing::TestParamInfo<ForcedStore>& info) {
  return info.param == ForcedStore::kMapped ? "Mapped" : "Positioned";
}
// Prints one as words, where GoogleTest (and so ctest's test names) would
// print its bytes.
inline void PrintTo(ForcedStore method, std::ostream* out) {
  *out << (method == ForcedStore::kMapped ? "through mappings"
                                          : "with positioned writes");
}

// A program started and not yet waited for.
class RunningProgram {
 public:
  // `preload_record`, where not empty, is the file in which the preloaded
  // library names each executable it holds; it must name `exe`.
  RunningProgram(pid_t pid, int out_fd, int err_fd, bool piped,
                 std::string preload_record = "", std::string exe = "")
      : pid_(pid),
        out_fd_(out_fd),
        err_fd_(err_fd),
        piped_(piped),
        preload_record_(std::move(preload_record)),
        exe_(std::move(exe)) {}
  RunningProgram(RunningProgram&& other) noexcept;
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram();

  pid_t pid() const { return pid_; }
  // What it has written to standard output so far (on a pipe: what the
  // test has read of it).
  std::string outputSoFar() const;
  // Blocks until the output holds `text`, or the program has ended. On a
  // pipe it reads only as far as `text`, give or take one read of `chunk`
  // bytes.
  bool waitForOutput(const std::string& text, std::size_t chunk = 4096);
  // On a pipe: how many bytes it holds that the test has not read yet.
  std::size_t unreadInPipe() const;
  // On a pipe: reads the rest `chunk` bytes at a time, pausing between
  // reads, like a slow consumer.
  void drainSlowly(std::size_t chunk, int pause_us);
  // Also fails the test where a preload that refuses shared mappings was
  // asked for and did not take hold in the program.
  RunResult wait();

 private:
  // Reads once from the pipe into piped_out_; false at its end.
  bool readPipe(std::size_t chunk);
  void checkPreloadHeld();

  pid_t pid_;
  int out_fd_;
  int err_fd_;
  bool piped_;
  std::string piped_out_;
  std::string preload_record_;
  std::string exe_;
};

// Which build of the program a folder gets.
enum class Build {
  kProgram,       // the program under test
  kStateLogOnly,  // the same built as for system packages: its run log in
                  // the user's state folder only
};

class ProgramDir {
 public:
  // The executable is copied in under the program's own name.
  explicit ProgramDir(Build build = Build::kProgram);
  ~ProgramDir();
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;

  const std::string& path() const { return path_; }
  std::string exe() const { return at(systemFacts().exe_name); }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  std::string log() const { return read(systemFacts().log_name); }

  RunningProgram start(const std::vector<std::string>& args,
                       const RunSetup& options = {}) const;
  // Starts the program and waits for it; under wine, starts it again where
  // wine could not start it (harness/wine_start.h).
  RunResult run(const std::vector<std::string>& args,
                const RunSetup& options = {}) const;

 private:
  std::string path_;
};

// How a program holding a file open shares it with others, on Windows.
// kWriting: open for writing too, shared with readers and writers.
enum class Share { kNone, kRead, kReadWrite, kWriting };

// Holds a file for as long as it lives, as a concurrent run would: on Linux
// with the advisory locks a run takes, on Windows open in another Windows
// program (created if missing), with `share` as its share mode.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path, Share share = Share::kNone);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_ = -1;        // the locked file, or the holder's standard input
  pid_t holder_ = -1;  // the Windows program holding the file
};

// Whether strace can be run, for the tests that trace system calls.
bool haveStrace();
// Why strace, and /proc beside it, cannot show this program's own calls
// here (strace missing, or an emulator whose calls they would see), or
// nullptr where they can.
const char* whyStraceCannotSeeTheProgram();

// The whole content of the file at `path` ("" where it cannot be read).
std::string readFile(const std::string& path);

// Empty when `want` equals `got`; else their sizes and the first offset at
// which they differ. For large contents, where a diff would be huge.
std::string firstDifference(const std::string& want, const std::string& got);

}  // namespace mervane_test

#endif  // MERVANE_TESTS_HARNESS_PROGRAM_RUN_H_
