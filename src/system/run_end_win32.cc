// Stop requests on Windows: Ctrl-C, Ctrl-Break, and the console window
// being closed (or the session ending), through a console control handler.
// The handler runs on a thread of its own that the system starts for it.
//
// The run acts on a stop between its calls, as on POSIX systems. Where
// POSIX interrupts a blocked call with EINTR, here the handler cancels the
// main thread's blocked call (a console write that a full pipe holds, a
// read), which then fails with ERROR_OPERATION_ABORTED and acts on the
// stop (stoppedOrRetry). It goes on cancelling until the run has claimed
// its end: the main thread may have been just about to enter its call.
#include <windows.h>

#include <atomic>

#include "system/run_end.h"
#include "system/win32.h"

namespace mervane {

namespace {

std::atomic<bool> g_stop_requested{false};
// The thread the handler ran on, for Ctrl-C and Ctrl-Break.
std::atomic<HANDLE> g_handler_thread{nullptr};
// The thread that runs the program, whose blocked calls a stop cancels.
HANDLE g_main_thread = nullptr;
// Handlers still cancelling: the run log is written out once none is, so
// that no cancel cuts that write short.
std::atomic<int> g_cancelling{0};

void requestStop() {
  ++g_cancelling;
  g_stop_requested = true;
  while (!runEndClaimed()) {
    if (g_main_thread != nullptr) ::CancelSynchronousIo(g_main_thread);
    ::Sleep(10);
  }
  --g_cancelling;
}

BOOL WINAPI recordStop(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      HANDLE thread = nullptr;
      if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(),
                            ::GetCurrentProcess(), &thread, SYNCHRONIZE, FALSE,
                            0))
        g_handler_thread = thread;
      requestStop();
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      requestStop();
      // The system ends the process soon after this returns. The run ends
      // it itself, once its log is written out; until then, wait.
      for (;;) ::Sleep(INFINITE);
    default:
      return FALSE;
  }
}

}  // namespace

void catchStopSignals() {
  // CancelSynchronousIo needs THREAD_TERMINATE on the thread.
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(),
                    ::GetCurrentProcess(), &g_main_thread, THREAD_TERMINATE,
                    FALSE, 0);
  // Where Ctrl-C was ignored when the program started, the handler never
  // gets it, so it stays ignored.
  ::SetConsoleCtrlHandler(recordStop, TRUE);
}

void stopIfRequested() {
  if (!g_stop_requested || !claimRunEnd()) return;
  for (int waited_ms = 0; g_cancelling > 0 && waited_ms < 1000; ++waited_ms)
    ::Sleep(1);
  // Wine kills a process that ends while the handler's thread is still on
  // its way out, and the status is lost; so let it finish first, briefly.
  if (const HANDLE thread = g_handler_thread.exchange(nullptr))
    ::WaitForSingleObject(thread, 1000);
  writeOutRunLog();
  // What callers see for a program that Ctrl-C ended.
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool stoppedOrRetry(DWORD error) {
  if (error != ERROR_OPERATION_ABORTED) return false;
  stopIfRequested();
  return true;
}

}  // namespace mervane
