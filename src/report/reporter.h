// The Reporter is the program's one line sink. Each line goes to the console
// first, handed to the kernel before writeLine() returns, and then into the
// run log's buffer, which is written out when it fills and when the run
// finishes. So the console always shows at least what the log holds, and
// after an orderly end both hold the same lines. Every line ends with CR LF.
#ifndef MERVANE_REPORT_REPORTER_H_
#define MERVANE_REPORT_REPORTER_H_

#include <cstddef>
#include <memory>

#include "common/bounded_string.h"
#include "common/platform.h"

namespace mervane {

class Reporter {
 public:
  static constexpr std::size_t kLogBufferSize = std::size_t{64} << 10;

  // Opens the run log beside the executable (its path plus ".log"), locked
  // against a second run before it is emptied, and writes to standard output.
  static Reporter openBesideExecutable();

  // A reporter over an already open console descriptor and run log.
  Reporter(int console_fd, FileHandle log);

  void writeLine(const BoundedString& text);

  // Writes `text`, writes out and closes the run log, and exits with `status`.
  [[noreturn]] void finish(const BoundedString& text, int status);

 private:
  // Writes out whatever the run log's buffer holds.
  void flushLog();

  int console_fd_;
  FileHandle log_;
  std::unique_ptr<char[]> log_buffer_;
  std::size_t log_used_ = 0;
};

}  // namespace mervane

#endif  // MERVANE_REPORT_REPORTER_H_
