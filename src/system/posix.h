// What the POSIX implementation files of the platform layer share, and
// nothing else includes: errno mapping, the descriptor behind a FileHandle,
// signal actions, EINTR retries.
#ifndef MERVANE_SYSTEM_POSIX_H_
#define MERVANE_SYSTEM_POSIX_H_

#include <cerrno>

#include "system/io_failure.h"
#include "system/platform.h"
#include "system/run_end.h"

namespace mervane {

// The one place that maps an errno value to the cause a report names.
IoError posixError(int error);

inline int fdOf(const FileHandle& file) {
  return static_cast<int>(file.native());
}

[[noreturn]] inline void failWithErrno(IoOp op) {
  failIo(op, posixError(errno));
}

// Sets SIG_IGN, SIG_DFL or a plain handler, with no flags and no further
// signal blocked while it runs. Async-signal-safe.
void setSignalAction(int signal_number, void (*handler)(int));

// Calls `call` again while it fails with EINTR. A stop signal is what
// usually interrupts a call, so each retry first gives it its chance to end
// the run.
template <typename Call>
auto retryOnEintr(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
    stopIfRequested();
  }
}

}  // namespace mervane

#endif  // MERVANE_SYSTEM_POSIX_H_
