// Stop signals on POSIX systems: SIGINT, SIGTERM and SIGHUP.
#include <signal.h>
#include <unistd.h>

#include <csignal>

#include "system/posix.h"
#include "system/run_end.h"

namespace mervane {

namespace {

// Zero means no stop yet; a later signal overwrites an earlier one.
volatile std::sig_atomic_t g_stop_signal = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void recordStop(int signal_number) { g_stop_signal = signal_number; }

}  // namespace

void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = recordStop;
  sigemptyset(&action.sa_mask);
  for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
  for (int s : kStopSignals) {
    struct sigaction old {};
    // Under nohup, for example, SIGHUP arrives ignored and must not end the run.
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
      continue;
    ::sigaction(s, &action, nullptr);
  }
}

void stopIfRequested() {
  const int signal_number = g_stop_signal;
  // The zero test comes first: claiming without a stop would use up the run's only claim.
  if (signal_number == 0 || !claimRunEnd()) return;
  writeOutRunLog();
  // With recordStop still installed, raise() would only record the signal again.
  setSignalAction(signal_number, SIG_DFL);
  sigset_t unblock;
  sigemptyset(&unblock);
  // A blocked signal would stay pending, and raise() would return.
  sigaddset(&unblock, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);  // not reached: the default action ends us
}

}  // namespace mervane
