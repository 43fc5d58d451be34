// Stop requests on Windows: Ctrl-C, Ctrl-Break, and the console window
// being closed (or the session ending), through a console control handler.
// The handler runs on a thread of its own that the system starts for it.
#include <windows.h>

#include <atomic>

#include "system/run_end.h"

namespace mervane {

namespace {

std::atomic<bool> g_stop_requested{false};
// The thread the handler ran on, for Ctrl-C and Ctrl-Break.
std::atomic<HANDLE> g_handler_thread{nullptr};

BOOL WINAPI recordStop(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      HANDLE thread = nullptr;
      if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(),
                            ::GetCurrentProcess(), &thread, SYNCHRONIZE, FALSE,
                            0))
        g_handler_thread = thread;
      g_stop_requested = true;
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_stop_requested = true;
      // The system ends the process soon after this returns. The run ends
      // it itself, once its log is written out; until then, wait.
      for (;;) ::Sleep(INFINITE);
    default:
      return FALSE;
  }
}

}  // namespace

void catchStopSignals() {
  // Where Ctrl-C was ignored when the program started, the handler never
  // gets it, so it stays ignored.
  ::SetConsoleCtrlHandler(recordStop, TRUE);
}

void stopIfRequested() {
  if (!g_stop_requested || !claimRunEnd()) return;
  writeOutRunLog();
  // Wine kills a process that ends while the handler's thread is still on
  // its way out, and the status is lost; so let it finish first, briefly.
  if (const HANDLE thread = g_handler_thread.exchange(nullptr))
    ::WaitForSingleObject(thread, 1000);
  // What callers see for a program that Ctrl-C ended.
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace mervane
