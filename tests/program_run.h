// Runs the built executable from a private temporary folder, so that its run
// log lands there and tests can run in parallel.
#ifndef MERVANE_TESTS_PROGRAM_RUN_H_
#define MERVANE_TESTS_PROGRAM_RUN_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace mervane_test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  long peak_rss_kib = 0;
};

struct RunOptions {
  // Run as nobody (uid and gid 65534) with no supplementary groups.
  bool unprivileged = false;
  // Give the program a pipe whose reading end is already closed.
  bool closed_stdout_pipe = false;
  // Words put in front of the program, for example strace and its options.
  std::vector<std::string> wrapper;
  // Folder to run in, relative to the temporary folder ("" for itself).
  std::string cwd;
};

// A program started and not yet waited for.
class RunningProgram {
 public:
  RunningProgram(pid_t pid, int out_fd, int err_fd)
      : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  RunningProgram(RunningProgram&& other) noexcept;
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram();

  pid_t pid() const { return pid_; }
  // What it has written to standard output so far.
  std::string outputSoFar() const;
  // Blocks until the output holds `text`, or the program has ended.
  bool waitForOutput(const std::string& text) const;
  RunResult wait();

 private:
  pid_t pid_;
  int out_fd_;
  int err_fd_;
};

class ProgramDir {
 public:
  ProgramDir();
  ~ProgramDir();
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;

  const std::string& path() const { return path_; }
  std::string exe() const { return path_ + "/mervane"; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  std::string log() const { return read("mervane.log"); }

  RunningProgram start(const std::vector<std::string>& args,
                       const RunOptions& options = {}) const;
  RunResult run(const std::vector<std::string>& args,
                const RunOptions& options = {}) const {
    return start(args, options).wait();
  }

 private:
  std::string path_;
};

// Holds an exclusive advisory lock on a file for as long as it lives, as a
// concurrent run would.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

// Each line followed by CR LF.
std::string crlfLines(const std::vector<std::string>& lines);
// The two lines of a failure report for the operation `code` (eight hex
// digits).
std::string failureReport(const std::string& code, const std::string& message);
// The seven banner lines, as every run writes them first.
std::string bannerLines();

}  // namespace mervane_test

#endif  // MERVANE_TESTS_PROGRAM_RUN_H_
