#include "harness/program_run.h"

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "harness/leftovers.h"
#include "harness/wine_start.h"

namespace mervane_test {

namespace fs = std::filesystem;

namespace {

// Whether `path` is a 64-bit ELF executable with no program interpreter: a
// static one, which the kernel starts with no loader.
bool hasNoInterpreter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64)
    return false;
  for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    in.seekg(
        static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment))
      return false;
    if (segment.p_type == PT_INTERP) return false;
  }
  return true;
}

bool isWindowsBuild() { return fs::path(MERVANE_EXE).extension() == ".exe"; }

SystemFacts factsOfTheBuild() {
  SystemFacts facts;
  facts.exe_name = fs::path(MERVANE_EXE).filename().string();
  facts.log_name = facts.exe_name + ".log";
  facts.windows = isWindowsBuild();
  if (facts.windows) {
    facts.target_held_code = "00030001";
    facts.log_held_code = "00010002";
    facts.closed_pipe_text = "Pipe closed";
    facts.no_console_text = "Invalid handle";
    facts.null_device = "NUL";
    // Wine names the user as Linux does.
    const passwd* const user = ::getpwuid(::geteuid());
    facts.local_app_data = winePrefix() + "/drive_c/users/" +
                           (user != nullptr ? user->pw_name : "") +
                           "/AppData/Local";
    facts.stop_signals = {SIGINT};
  } else {
    facts.target_held_code = "00030002";
    facts.log_held_code = "00010003";
    facts.closed_pipe_text = "Broken pipe";
    facts.no_console_text = "Bad file descriptor";
    facts.null_device = "/dev/null";
    facts.stop_signals = {SIGINT, SIGTERM, SIGHUP};
    facts.linked_statically = hasNoInterpreter(MERVANE_EXE);
  }
  return facts;
}

}  // namespace

std::string SystemFacts::stopEndMismatch(const RunResult& r,
                                         int signal_number) const {
  // STATUS_CONTROL_C_EXIT, of which Linux sees the low byte.
  constexpr int kControlCExitLowByte = 0xC000013A & 0xFF;
  if (windows ? r.signal == 0 && r.status == kControlCExitLowByte
              : r.signal == signal_number)
    return "";
  return "status " + std::to_string(r.status) + ", signal " +
         std::to_string(r.signal);
}

const SystemFacts& systemFacts() {
  static const SystemFacts facts = factsOfTheBuild();
  return facts;
}

std::vector<ForcedStore> forcedStoresOfTheSystem() {
  if (systemFacts().windows) return {ForcedStore::kPositioned};
  return {ForcedStore::kMapped, ForcedStore::kPositioned};
}

ProgramDir::ProgramDir(Build build) {
  removeLeftoversOfEndedTests();
  std::string pattern =
      nameOfThisProcess(fs::temp_directory_path(), "e2e") + "XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
  // The program keeps its log beside itself only in a folder of its user's
  // or root's that no one else may write: as root the folder is root's,
  // with nobody's group, and each run gets it as its own (see start()).
  if (::geteuid() == 0 && ::chown(path_.c_str(), 0, 65534) != 0)
    throw std::runtime_error("chown");
  if (::chmod(path_.c_str(), ::geteuid() == 0 ? 01755 : 0755) != 0)
    throw std::runtime_error("chmod");
  fs::copy_file(build == Build::kProgram ? MERVANE_EXE : MERVANE_STATE_LOG_EXE,
                exe());
  fs::permissions(exe(), fs::perms::owner_all | fs::perms::group_exec |
                             fs::perms::others_exec | fs::perms::group_read |
                             fs::perms::others_read);
}

ProgramDir::~ProgramDir() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::all, ignored);
  fs::remove_all(path_, ignored);
}

void ProgramDir::write(const std::string& name,
                       const std::string& content) const {
  std::ofstream(at(name), std::ios::binary | std::ios::trunc) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string ProgramDir::read(const std::string& name) const {
  return readFile(at(name));
}

namespace {

std::string contentOf(int fd) {
  std::string s;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return s;
    s.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

RunningProgram::RunningProgram(RunningProgram&& other) noexcept
    : pid_(other.pid_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      piped_(other.piped_),
      piped_out_(std::move(other.piped_out_)),
      preload_record_(std::move(other.preload_record_)),
      exe_(std::move(other.exe_)) {
  other.pid_ = -1;
  other.out_fd_ = other.err_fd_ = -1;
  other.preload_record_.clear();
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  if (!preload_record_.empty()) ::unlink(preload_record_.c_str());
}

std::string RunningProgram::outputSoFar() const {
  return piped_ ? piped_out_ : contentOf(out_fd_);
}

std::size_t RunningProgram::unreadInPipe() const {
  int held = 0;
  if (!piped_ || ::ioctl(out_fd_, FIONREAD, &held) != 0) return 0;
  return static_cast<std::size_t>(held);
}

bool RunningProgram::readPipe(std::size_t chunk) {
  std::string buffer(chunk, '\0');
  for (;;) {
    const ssize_t n = ::read(out_fd_, buffer.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    piped_out_.append(buffer, 0, static_cast<std::size_t>(n));
    return true;
  }
}

void RunningProgram::drainSlowly(std::size_t chunk, int pause_us) {
  while (piped_ && readPipe(chunk)) ::usleep(static_cast<useconds_t>(pause_us));
}

bool RunningProgram::waitForOutput(const std::string& text, std::size_t chunk) {
  if (piped_) {
    // Only the tail can newly hold `text`.
    for (std::size_t searched = 0;;) {
      if (piped_out_.find(text, searched) != std::string::npos) return true;
      searched =
          piped_out_.size() > text.size() ? piped_out_.size() - text.size() : 0;
      if (!readPipe(chunk)) return false;
    }
  }
  for (;;) {
    if (outputSoFar().find(text) != std::string::npos) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_)
      return outputSoFar().find(text) != std::string::npos;
    ::usleep(1000);
  }
}

RunResult RunningProgram::wait() {
  drainSlowly(65536, 0);
  int wait_status = 0;
  ::waitpid(pid_, &wait_status, 0);
  pid_ = -1;
  RunResult result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                         : 128 + WTERMSIG(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  result.out = outputSoFar();
  result.err = contentOf(err_fd_);
  checkPreloadHeld();
  return result;
}

void RunningProgram::checkPreloadHeld() {
  if (preload_record_.empty()) return;
  std::ifstream in(preload_record_);
  std::string named;
  bool held = false;
  // The program's own line among those of any wrapper, such as strace.
  const std::string exe = fs::weakly_canonical(exe_).string();
  for (std::string line; std::getline(in, line);) {
    held = held || line == exe;
    named += " " + line;
  }
  ::unlink(preload_record_.c_str());
  preload_record_.clear();
  if (!held)
    ADD_FAILURE() << "the preloaded library did not take hold in " << exe
                  << " (it held:" << named
                  << "): the run may not have taken the way it was made to"
                  << (systemFacts().linked_statically
                          ? "; a test that needs a preload must skip where "
                            "none reaches the program (ForcedStoreTest, "
                            "MERVANE_SKIP_WHERE_NO_PRELOAD_REACHES)"
                          : "");
}

namespace {

// The words put in front of the executable: the build's emulator, if any.
std::vector<std::string> emulatorWords() {
  std::vector<std::string> words;
  std::istringstream in(MERVANE_EMULATOR);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The environment entries the program is to get. An emulator that has a
// variable for its guest's entries gets them all in that one, comma
// separated: set directly, they would act on the emulator.
std::vector<std::string> guestEnvironment(
    const std::vector<std::string>& entries) {
  const std::string variable = MERVANE_EMULATOR_ENV_VARIABLE;
  if (variable.empty() || entries.empty()) return entries;
  std::string joined;
  for (const std::string& entry : entries)
    joined += (joined.empty() ? "" : ",") + entry;
  return {variable + "=" + joined};
}

}  // namespace

bool underEmulator() { return !emulatorWords().empty(); }

const char* whyNoPreloadReachesTheProgram() {
  if (systemFacts().linked_statically)
    return "the program is linked statically: no loader reads LD_PRELOAD for "
           "it, so the preload that forces this test's way cannot reach it";
  return nullptr;
}

std::string winePrefix() {
  const std::vector<std::string> words = emulatorWords();
  return isWindowsBuild() && words.size() >= 2 ? words[1] : "";
}

RunSetup through(ForcedStore method, Console console) {
  RunSetup options;
  options.console = console;
  if (whyNoPreloadReachesTheProgram() != nullptr) return options;
  // On Windows no preload reaches the program: nothing to refuse or choose.
  options.refuse_shared_maps =
      method == ForcedStore::kPositioned && !systemFacts().windows;
  if (method == ForcedStore::kMapped && !systemFacts().windows)
    options.forced_read = ForcedRead::kMapped;
  return options;
}

std::vector<ForcedRead> forcedReadsOf(ForcedStore method) {
  if (method == ForcedStore::kPositioned ||
      whyNoPreloadReachesTheProgram() != nullptr)
    return {ForcedRead::kChosen};
  return {ForcedRead::kMapped, ForcedRead::kCopied};
}

std::vector<RunWay> waysThatReach(Console console) {
  if (whyNoPreloadReachesTheProgram() != nullptr) {
    RunSetup chosen;
    chosen.console = console;
    return {{"as the program chooses", chosen}};
  }
  return {
      {"through mappings", through(ForcedStore::kMapped, console)},
      {"with positioned writes", through(ForcedStore::kPositioned, console)}};
}

namespace {

// The program's command line: the test's wrapper, the emulator, the
// executable (inside unread_pipe.exe for a Windows pipe that is not read,
// or console_event.exe for a console event), then `args`.
std::vector<std::string> commandWords(const RunSetup& options,
                                      const std::string& program,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> words = options.wrapper;
  for (const std::string& word : emulatorWords()) words.push_back(word);
  if (options.console == Console::kUnreadWindowsPipe) {
    words.insert(words.end(),
                 {MERVANE_UNREAD_PIPE, std::to_string(options.pipe_capacity),
                  std::to_string(options.pipe_prefill.size()),
                  std::to_string(options.pipe_full_at), "Z:" + program});
  } else if (options.console_event >= 0) {
    words.insert(words.end(),
                 {MERVANE_CONSOLE_EVENT, std::to_string(options.console_event),
                  options.console_event_after, "Z:" + program});
  } else {
    words.push_back(program);
  }
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// The program's standard output: a memory file, or a pipe whose reading end
// the test keeps (closed already for Console::kClosedPipe).
struct ConsoleEnds {
  bool piped = false;
  int program_end = -1;  // the program's standard output
  int test_end = -1;     // what the test reads it from, or -1
};

ConsoleEnds openConsole(const RunSetup& options) {
  ConsoleEnds ends;
  ends.piped = options.console != Console::kMemory &&
               options.console != Console::kUnreadWindowsPipe;
  if (!ends.piped) {
    ends.program_end = ::memfd_create("stdout", MFD_CLOEXEC);
    ends.test_end = ends.program_end;
    return ends;
  }
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ends.test_end = pipe_fds[0];
  ends.program_end = pipe_fds[1];
  if (options.console == Console::kNonBlockingPipe)
    ::fcntl(ends.program_end, F_SETFL, O_NONBLOCK);
  if (options.console == Console::kClosedPipe) {
    ::close(ends.test_end);
    ends.test_end = -1;
  }
  if (options.pipe_capacity > 0 &&
      ::fcntl(ends.program_end, F_SETPIPE_SZ, options.pipe_capacity) < 0)
    throw std::runtime_error("F_SETPIPE_SZ");
  if (!options.pipe_prefill.empty() &&
      ::write(ends.program_end, options.pipe_prefill.data(),
              options.pipe_prefill.size()) !=
          static_cast<ssize_t>(options.pipe_prefill.size()))
    throw std::runtime_error("pipe prefill");
  return ends;
}

// The library preloaded to force the run's way, if any: the environment
// entries that load it, and the file in which it names each executable it
// holds ("" for none).
struct Preload {
  std::vector<std::string> entries;
  std::string record;
};

Preload preloadFor(const RunSetup& options, const ProgramDir& dir) {
  const char* library = nullptr;
  const char* record_variable = nullptr;
  if (options.refuse_shared_maps) {
    library = MERVANE_NO_SHARED_MAPS;
    record_variable = "MERVANE_NO_SHARED_MAPS_RECORD=";
  } else if (options.forced_read != ForcedRead::kChosen) {
    library = options.forced_read == ForcedRead::kMapped ? MERVANE_CHEAP_MAPS
                                                         : MERVANE_COSTLY_MAPS;
    record_variable = "MERVANE_FAULT_COUNT_RECORD=";
  }
  if (library == nullptr) return {};
  std::string path = library;
  if (options.unprivileged) {
    // The build folder may be in a checkout that others cannot read (root's
    // home, a folder from mktemp -d): an unprivileged run gets its own copy
    // of the library, as of the executable.
    path = dir.at(fs::path(library).filename());
    fs::copy_file(library, path, fs::copy_options::skip_existing);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read |
                              fs::perms::others_read);
  }
  Preload preload;
  preload.record =
      nameOfThisProcess(fs::temp_directory_path(), "preload") + "XXXXXX";
  const int record = ::mkstemp(preload.record.data());
  // Any user the program runs as must be able to add its line.
  if (record < 0 || ::fchmod(record, 0666) != 0)
    throw std::runtime_error("preload record");
  ::close(record);
  preload.entries = {"LD_PRELOAD=" + path, record_variable + preload.record,
                     // A sanitized program checks that its runtime comes
                     // first.
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  return preload;
}

// The entries the program's environment gets besides the test's own:
// `entries` through the emulator, and HOME.
std::vector<std::string> programEnvironment(const RunSetup& options,
                                            std::vector<std::string> entries,
                                            const std::string& folder) {
  entries.insert(entries.end(), options.env.begin(), options.env.end());
  std::vector<std::string> env = guestEnvironment(entries);
  // Set straight in the environment, which an emulator hands on: they mean
  // nothing to one. Wine keeps its own folders under HOME.
  if (!systemFacts().windows &&
      std::find(options.env_removed.begin(), options.env_removed.end(),
                "HOME") == options.env_removed.end())
    env.insert(env.begin(), "HOME=" + folder + "/no-such-home");
  return env;
}

// In the forked child: the standard streams, folder, user, limits,
// environment and signals the options ask for, then the program. Its own
// failures exit with a status of 120 to 124.
[[noreturn]] void becomeProgram(const RunSetup& options, int out, int err,
                                const std::string& cwd,
                                std::vector<std::string>& env,
                                const std::vector<char*>& argv) {
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::dup2(in, 0);
  ::dup2(out, 1);
  if (options.no_stdout) ::close(1);
  if (!options.stdout_file.empty()) {
    const int file = ::open(options.stdout_file.c_str(), O_WRONLY);
    if (file < 0 || ::dup2(file, 1) != 1) ::_exit(124);
  }
  ::dup2(err, 2);
  if (options.no_stderr) ::close(2);
  if (::chdir(cwd.c_str()) != 0) ::_exit(120);
  if (options.unprivileged && (::setgroups(0, nullptr) != 0 ||
                               ::setgid(65534) != 0 || ::setuid(65534) != 0))
    ::_exit(121);
  // Only the standard streams go along, whatever the test's environment
  // left open: descriptors taken would change what the program gets.
  ::close_range(3, ~0U, 0);
  if (options.max_open_files > 0) {
    const rlimit limit = {static_cast<rlim_t>(options.max_open_files),
                          static_cast<rlim_t>(options.max_open_files)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(123);
  }
  ::unsetenv("XDG_STATE_HOME");
  for (const std::string& name : options.env_removed) ::unsetenv(name.c_str());
  for (std::string& entry : env) ::putenv(entry.data());
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int s : options.blocked_signals) sigaddset(&blocked, s);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  for (int s : options.ignored_signals) ::signal(s, SIG_IGN);
  // Last: the address space limit holds for this process too.
  for (const auto& [resource, bytes] :
       {std::pair{RLIMIT_FSIZE, options.max_file_size},
        std::pair{RLIMIT_AS, options.max_address_space}}) {
    const rlimit limit = {static_cast<rlim_t>(bytes),
                          static_cast<rlim_t>(bytes)};
    if (bytes > 0 && ::setrlimit(resource, &limit) != 0) ::_exit(123);
  }
  ::execvp(argv[0], argv.data());
  ::_exit(122);
}

}  // namespace

RunningProgram ProgramDir::start(const std::vector<std::string>& args,
                                 const RunSetup& options) const {
  // As root the folder, while a test has left it as it was made (01755:
  // the sticky bit, which the program lets be and no test's own mode for
  // the folder sets, marks it) or at the 0775 a test gives it back with,
  // is handed to the user the run runs as, root or nobody. Runs that
  // bypass this (a shell's) find it root's.
  struct stat folder {};
  if (::geteuid() == 0 && ::stat(path_.c_str(), &folder) == 0 &&
      folder.st_gid == 65534 &&
      ((folder.st_uid == 0 && (folder.st_mode & 07777) == 0775) ||
       (folder.st_mode & 07777) == 01755)) {
    if (::chown(path_.c_str(), options.unprivileged ? 65534 : 0, 65534) != 0 ||
        ::chmod(path_.c_str(), 01755) != 0)
      throw std::runtime_error("cannot hand the folder to the run");
  }
  const std::string program =
      options.program.empty() ? exe() : at(options.program);
  std::vector<std::string> words = commandWords(options, program, args);
  const ConsoleEnds console = openConsole(options);
  const int err = ::memfd_create("stderr", MFD_CLOEXEC);
  const std::string cwd = options.cwd.empty() ? path_ : at(options.cwd);
  Preload preload = preloadFor(options, *this);
  std::vector<std::string> env =
      programEnvironment(options, std::move(preload.entries), path_);
  // Made before the fork: the child of a process with threads may not
  // allocate.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0)
    becomeProgram(options, console.program_end, err, cwd, env, argv);
  if (console.piped) ::close(console.program_end);
  return RunningProgram(child, console.test_end, err, console.piped,
                        preload.record, program);
}

namespace {

// Every entry under `folder`, with its kind, size and time of change: what a
// run that did anything there changes.
std::string folderState(const std::string& folder) {
  std::ostringstream state;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end;
       !error && it != end; it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    state << it->path().native() << ' ' << (st.st_mode & S_IFMT) << ' '
          << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec
          << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec << '\n';
  }
  return state.str();
}

}  // namespace

RunResult ProgramDir::run(const std::vector<std::string>& args,
                          const RunSetup& options) const {
  // Only a run that had both its streams would have said something.
  if (!systemFacts().windows || options.no_stdout || options.no_stderr ||
      !options.stdout_file.empty())
    return start(args, options).wait();
  const std::string before = folderState(path_);
  return startAgainWhereWineCouldNot(
      [&] { return start(args, options).wait(); },
      [&] { return folderState(path_) != before; }, systemFacts().exe_name,
      std::cerr);
}

HeldLock::HeldLock(const std::string& path, Share share) {
  if (!systemFacts().windows) {
    // Both locks a run takes: on its target, and on its log.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0 ||
        ::fcntl(fd_, F_OFD_SETLK, &lock) != 0)
      throw std::runtime_error("cannot lock " + path);
    return;
  }
  // tests/tools/hold_open.cc: it says "held" once the file is open, and lets go
  // when its standard input ends.
  std::vector<std::string> words = emulatorWords();
  words.push_back(MERVANE_HOLD_OPEN);
  words.push_back("Z:" + path);  // wine's drive for the Unix root
  words.push_back(share == Share::kNone        ? "none"
                  : share == Share::kRead      ? "read"
                  : share == Share::kReadWrite ? "readwrite"
                                               : "writing");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  holder_ = ::fork();
  if (holder_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp(argv[0], argv.data());
    ::_exit(122);
  }
  ::close(in[0]);
  ::close(out[1]);
  fd_ = in[1];
  std::string said;
  char buffer[64];
  for (ssize_t n; said.find("held") == std::string::npos &&
                  (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (said.find("held") == std::string::npos)
    throw std::runtime_error("cannot hold " + path + " open: " + said);
}

HeldLock::~HeldLock() {
  ::close(fd_);
  if (holder_ > 0) ::waitpid(holder_, nullptr, 0);
}

bool haveStrace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

const char* whyStraceCannotSeeTheProgram() {
  if (!haveStrace()) return "strace is not installed";
  if (underEmulator())
    return "under an emulator strace and /proc see the emulator's calls, not "
           "the program's";
  return nullptr;
}

std::string firstDifference(const std::string& want, const std::string& got) {
  if (want == got) return "";
  const auto diff =
      std::mismatch(want.begin(), want.end(), got.begin(), got.end());
  return "want " + std::to_string(want.size()) + " bytes, got " +
         std::to_string(got.size()) + ", first difference at " +
         std::to_string(diff.first - want.begin());
}

}  // namespace mervane_test
