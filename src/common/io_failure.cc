/*
 * Turns an error code into report text and ends the process with it. failIo() has the run log
 * written out where that can still work, formats the report with the text from failureMessage(),
 * and leaves through _exit(), so no destructor or atexit handler runs. failureMessage() itself has
 * no side effects and can be called at any time.
 */
#include "common/io_failure.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/platform.h"
#include "common/run_end.h"

namespace mervane {

std::string_view failureMessage(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case kErrLockHeld:
      return "Access denied";
    case ENOENT:
      return "File not found";
    case kErrMissingFolder:
    case ENOTDIR:
      return "Invalid filename";
    case EMFILE:
    case ENFILE:
      return "Too many open files";
    case kErrShortRead:
      return "Read past end of file";
    case kErrShortWrite:
    case ENOSPC:
    case EFBIG:
      return "Disk Full";
    default:
      // The view may point into storage of the C library, so use it before strerror() is called
      // again.
      return std::strerror(error);
  }
}

// claimRunEnd() comes first in the condition, so the end is claimed even when the log's own
// failure skips the write-out. kTargetOpen prints as $00030001.
void failIo(IoOp op, int error) {
  // A stop already under way never calls here: its write-out fails quietly.
  if (claimRunEnd() && op != IoOp::kLogWrite && op != IoOp::kLogClose)
    writeOutRunLog();
  char report[512];
  const std::string_view message = failureMessage(error);
  const int length = std::snprintf(
      report, sizeof report,
      "An unhandled exception occurred at $%08X :\r\nIOError : %.*s\r\n",
      static_cast<unsigned>(op), static_cast<int>(message.size()),
      message.data());
  // Best effort: standard output may be the very thing that failed.
  if (length > 0)
    transferAll(STDOUT_FILENO, Transfer::kWrite, report,
                static_cast<std::size_t>(length), kNoOffset);
  ::_exit(kExitIoFailure);
}

}  // namespace mervane
