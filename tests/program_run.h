// Runs the built executable from a private temporary folder, so that its run
// log lands there and tests can run in parallel.
#ifndef MERVANE_TESTS_PROGRAM_RUN_H_
#define MERVANE_TESTS_PROGRAM_RUN_H_

#include <string>
#include <vector>

namespace mervane_test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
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

  RunResult run(const std::vector<std::string>& args,
                const RunOptions& options = {}) const;

 private:
  std::string path_;
};

// Each line followed by CR LF.
std::string crlfLines(const std::vector<std::string>& lines);
// The seven banner lines, as every run writes them first.
std::string bannerLines();

}  // namespace mervane_test

#endif  // MERVANE_TESTS_PROGRAM_RUN_H_
