/*
 * Ends the run on an I/O error or a failed allocation: held log lines go out first, then one
 * report worded by failureMessage(), then the process exits.
 */
#include "system/io_failure.h"

#include <cstdio>
#include <new>

#include "system/platform.h"
#include "system/run_end.h"

namespace mervane {

std::string_view failureMessage(const IoError& error) {
  switch (error.cause) {
    case Cause::kAccessDenied:
      return "Access denied";
    case Cause::kFileNotFound:
      return "File not found";
    case Cause::kInvalidFilename:
      return "Invalid filename";
    case Cause::kTooManyOpenFiles:
      return "Too many open files";
    case Cause::kReadPastEnd:
      return "Read past end of file";
    case Cause::kDiskFull:
      return "Disk Full";
    case Cause::kOutOfMemory:
      return "Out of memory";
    case Cause::kNone:
    case Cause::kSystem:
      break;
  }
  return systemErrorText(error.code);
}

// The run's end is claimed whatever `op` is; only the write-out is skipped when the log itself has
// just failed.
void failIo(IoOp op, const IoError& error) {
  // A stop already under way never calls here: its write-out fails quietly.
  if (claimRunEnd() && op != IoOp::kLogWrite && op != IoOp::kLogClose)
    writeOutRunLog();
  char report[512];
  const std::string_view message = failureMessage(error);
  // A string_view need not end in a null byte, so its length is passed as the precision. An `op`
  // of 26 would print as $0000001A.
  const int length = std::snprintf(
      report, sizeof report,
      "An unhandled exception occurred at $%08X :\r\nIOError : %.*s\r\n",
      static_cast<unsigned>(op), static_cast<int>(message.size()),
      message.data());
  if (length > 0) {
    const auto size = static_cast<std::size_t>(length);
    // Best effort: standard output may be the very thing that failed.
    transferWrite(standardOutput(), report, size, kNoOffset);
    if (op == IoOp::kConsoleWrite)
      transferWrite(standardError(), report, size, kNoOffset);
  }
  exitProcess(kExitIoFailure);
}

void reportFailedAllocations() {
  // A new-handler that returned would make operator new try again, endlessly if memory stays
  // short; failIo() exits instead.
  std::set_new_handler([] {
    failIo(IoOp::kAllocate, {Cause::kOutOfMemory, 0});
  });
}

}  // namespace mervane
