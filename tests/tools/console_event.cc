// A Windows program for the end-to-end tests of the Windows build: a
// console event sent as the system sends it.
//
//   console_event EVENT AFTER PROGRAM [ARGUMENT...]
//
// runs PROGRAM with its standard output on a Windows pipe, copies what
// PROGRAM writes to its own standard output, and once that holds the text
// AFTER, sends PROGRAM the console event EVENT (0 for CTRL_C_EVENT, 1 for
// CTRL_BREAK_EVENT) the way the system delivers one: a thread started in
// PROGRAM at the system's routine for console events, which runs the
// handlers PROGRAM installed. It exits with PROGRAM's status. Wine sends no
// CTRL_BREAK_EVENT through GenerateConsoleCtrlEvent (it fails with
// ERROR_INVALID_HANDLE), nor for any Unix signal. The routine is at the same
// address in every process: the system's libraries are loaded at one base.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "piped_program.h"

namespace {

LPTHREAD_START_ROUTINE consoleEventRoutine() {
  for (const char* library : {"kernelbase.dll", "kernel32.dll"}) {
    const HMODULE module = ::GetModuleHandleA(library);
    if (module == nullptr) continue;
    if (const FARPROC routine = ::GetProcAddress(module, "CtrlRoutine"))
      return reinterpret_cast<LPTHREAD_START_ROUTINE>(
          reinterpret_cast<void*>(routine));
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const DWORD event = std::strtoul(argv[1], nullptr, 10);
  const std::string after = argv[2];
  const LPTHREAD_START_ROUTINE routine = consoleEventRoutine();
  if (routine == nullptr) {
    std::fputs("console_event: no CtrlRoutine\n", stderr);
    return 3;
  }
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read_end, write_end;
  if (!::CreatePipe(&read_end, &write_end, &inherited, 0)) return 4;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  PROCESS_INFORMATION started;
  if (!startPiped(argc, argv, 3, write_end, &started)) return 5;

  std::string seen;
  bool sent = false;
  char buffer[4096];
  DWORD n;
  while (::ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    writeOut(buffer, n);
    if (sent) continue;
    seen.append(buffer, n);
    if (seen.find(after) == std::string::npos) continue;
    sent = true;
    const HANDLE thread = ::CreateRemoteThread(
        started.hProcess, nullptr, 0, routine,
        reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
    if (thread == nullptr)
      std::fprintf(stderr, "console_event: no thread, error %lu\n",
                   ::GetLastError());
    else
      ::CloseHandle(thread);
  }
  ::WaitForSingleObject(started.hProcess, INFINITE);
  if (!sent) std::fputs("console_event: the text never came\n", stderr);
  DWORD status = 0;
  ::GetExitCodeProcess(started.hProcess, &status);
  return static_cast<int>(status);
}
