// The one way a run ends on an I/O failure: a two-line report on standard
// output, then exit status 217. Every checked operation has a stable code,
// printed as eight hex digits in the report, so a user can tell which call
// failed.
#ifndef MERVANE_COMMON_IO_FAILURE_H_
#define MERVANE_COMMON_IO_FAILURE_H_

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
};

// Causes that have no errno value of their own. Negative, so they never
// collide with one.
inline constexpr int kErrShortRead = -1;
inline constexpr int kErrShortWrite = -2;
inline constexpr int kErrLockHeld = -3;
inline constexpr int kErrMissingFolder = -4;

// The report's message for an errno value or one of the kErr causes above.
std::string_view failureMessage(int error);

// Writes out the run log's held lines (unless `op` is the run log's own
// write or close, which just failed), then the failure report to standard
// output only, and ends the process with status 217.
[[noreturn]] void failIo(IoOp op, int error);

}  // namespace mervane

#endif  // MERVANE_COMMON_IO_FAILURE_H_
