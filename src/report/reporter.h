// The Reporter is the program's one line sink. Each line goes to the console
// first, handed to the kernel before writeLine() returns, and then into the
// run log's buffer, which is written out when it fills and when the run
// ends: by finish(), and also before a failure report or a stop by signal,
// so the log then holds every line the console got. Every line ends with
// CR LF.
//
// The newest Reporter is the one whose log is written out on such an end;
// the program has exactly one.
#ifndef MERVANE_REPORT_REPORTER_H_
#define MERVANE_REPORT_REPORTER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/bounded_string.h"
#include "report/progress_line.h"
#include "report/run_log_place.h"
#include "system/io_failure.h"
#include "system/platform.h"
#include "system/run_end.h"

namespace mervane {

class Reporter {
 public:
  static constexpr std::size_t kLogBufferSize = std::size_t{64} << 10;

  // Opens the run log where run_log_place.h says, locked against a second
  // run before it is emptied, and writes to standard output. `job_file` is
  // the job file's name.
  static Reporter openRunLog(const std::string& job_file);

  // A reporter over an already open console and run log; `console` must
  // outlive it.
  Reporter(const FileHandle& console, RunLog log);
  // The same for a log of no name.
  Reporter(const FileHandle& console, FileHandle log)
      : Reporter(console, RunLog{std::move(log), "", false}) {}
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Writes one line; then a stop signal that has arrived ends the run.
  void writeLine(const BoundedString& text);
  // The same for the patch line of `offset` (messages.h), one a
  // replacement: formatted once, straight into the buffer it is written
  // from. REQUIRES: offset >= 0.
  void writePatchLine(std::int64_t offset);
  // The same for a dry run's line in its place.
  void writeDryRunLine(std::int64_t offset);

  // Has `progress`, or nullptr for none, erased before each line; it must
  // outlive its use here. One that is never drawn is not asked: a line
  // costs no call for it.
  void showProgress(ProgressLine* progress) {
    progress_ = progress != nullptr && progress->shown() ? progress : nullptr;
  }

  // Ends the run with "Access denied" at `op` where `name` names the run
  // log itself, saying so on standard error, `role` naming the file there.
  void refuseTheRunLogAs(const BoundedString& name, std::string_view role,
                         IoOp op) const;

  // Writes out the run log's held lines, then `text`, closes the run log, and
  // exits with `status`. No stop signal is acted on in between.
  [[noreturn]] void finish(const BoundedString& text, int status);

 private:
  // Writes one line to the console and into the run log's buffer.
  void emitLine(const BoundedString& text);
  // The same for the `length` bytes at `line`, which ends the line with
  // CR LF in the two bytes after them. The `room` bytes at `line`, the
  // line's and any after it, may all be copied into the log's buffer: a
  // copy of a size fixed when compiled is a few moves, not a call.
  void emitLine(char* line, std::size_t length, std::size_t room);
  // Writes out whatever the run log's buffer holds.
  void flushLog();
  // The same for an end that is already under way: a failure is ignored.
  static void writeOutActiveLog();

  const FileHandle& console_;
  RunLog log_;
  std::unique_ptr<char[]> log_buffer_;
  std::size_t log_used_ = 0;
  ProgressLine* progress_ = nullptr;
};

}  // namespace mervane

#endif  // MERVANE_REPORT_REPORTER_H_
