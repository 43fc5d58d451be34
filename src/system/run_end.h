// How a run ends when it does not reach its own last line: the exit
// statuses, the writing-out of the run log's held lines before such an end,
// and the stop signals (Ctrl-C, kill, a closed terminal).
//
// A stop signal only records itself. The run notices it at the next line,
// window or interrupted call (stopIfRequested), writes out its run log and
// then ends by that same signal, so the shell sees the usual status.
#ifndef MERVANE_SYSTEM_RUN_END_H_
#define MERVANE_SYSTEM_RUN_END_H_

namespace mervane {

inline constexpr int kExitDone = 0;
inline constexpr int kExitRefused = 1;
// The file is not what the options said: an expected count not met, or no
// match where one was required. Nothing was written.
inline constexpr int kExitUnexpected = 2;
inline constexpr int kExitIoFailure = 217;

// Registers how to write out what the run log still holds, or nullptr for
// nothing. The function must never end the run itself, whatever fails.
void setRunLogWriteOut(void (*write_out)());

// Claims the end of the run. Returns false when an end is already under way,
// so that a failure report and a stop never both write out the run log.
bool claimRunEnd();

// Whether an end has been claimed. Safe to ask from any thread.
bool runEndClaimed();

// Writes out the run log through the registered function, if there is one.
void writeOutRunLog();

// Records SIGINT, SIGTERM and SIGHUP instead of dying on them. A signal that
// was ignored when the program started stays ignored. Interrupted calls
// return EINTR (no SA_RESTART), so that a blocked write notices a stop.
void catchStopSignals();

// When a stop signal has arrived and no other end is under way: writes out
// the run log, then ends the process by that signal. Otherwise returns.
void stopIfRequested();

}  // namespace mervane

#endif  // MERVANE_SYSTEM_RUN_END_H_
