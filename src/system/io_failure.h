// The one way a run ends on an I/O failure: a two-line report on standard
// output, then exit status 217. Every checked operation has a stable code,
// printed as eight hex digits in the report, so a user can tell which call
// failed, and every failure has a cause, which gives the report's message.
#ifndef MERVANE_SYSTEM_IO_FAILURE_H_
#define MERVANE_SYSTEM_IO_FAILURE_H_

#include <cstdint>
#include <string_view>

namespace mervane {

// The checked operations. The values are part of the program's interface
// (they appear in failure reports and in the README); never renumber them.
enum class IoOp : std::uint32_t {
  kOwnPath = 0x00010001,
  kLogOpen = 0x00010002,
  kLogLock = 0x00010003,
  kLogTruncate = 0x00010004,
  kLogWrite = 0x00010005,
  kLogClose = 0x00010006,
  kConsoleWrite = 0x00010007,
  kStandardStreams = 0x00010008,
  kAllocate = 0x00010009,
  kJobOpen = 0x00020001,
  kJobRead = 0x00020002,
  kJobClose = 0x00020003,
  kTargetOpen = 0x00030001,
  kTargetLock = 0x00030002,
  kTargetSize = 0x00030003,
  kTargetRead = 0x00030004,
  kTargetWrite = 0x00030005,
  kTargetClose = 0x00030006,
  kTargetUnmap = 0x00030007,
  kTargetSync = 0x00030008,
  kTargetHoles = 0x00030009,
  kJournalCreate = 0x00040001,
  kJournalWrite = 0x00040002,
  kJournalSync = 0x00040003,
  kJournalClose = 0x00040004,
  kJournalOpen = 0x00040005,
  kJournalRead = 0x00040006,
  kJournalSize = 0x00040007,
};

// What went wrong, as the report names it. kSystem is any other error; its
// message is the system's own text for the code.
enum class Cause {
  kNone,
  kAccessDenied,
  kFileNotFound,
  kInvalidFilename,
  kTooManyOpenFiles,
  kReadPastEnd,
  kDiskFull,
  kOutOfMemory,
  kSystem,
};

struct IoError {
  Cause cause = Cause::kNone;
  int code = 0;  // the system's own error code, for kSystem's text

  // True for a failure.
  explicit operator bool() const { return cause != Cause::kNone; }
};

// The report's message for `error`.
std::string_view failureMessage(const IoError& error);

// Writes out the run log's held lines (unless `op` is the run log's own
// write or close, which just failed), then the failure report to standard
// output only -- and to standard error as well when standard output is what
// failed, so that the report is seen -- and ends the process with status
// 217.
[[noreturn]] void failIo(IoOp op, const IoError& error);

// Makes a failed allocation anywhere end the run with "Out of memory".
void reportFailedAllocations();

}  // namespace mervane

#endif  // MERVANE_SYSTEM_IO_FAILURE_H_
