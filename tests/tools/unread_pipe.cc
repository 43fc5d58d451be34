// A Windows program for the end-to-end tests of the Windows build: a
// console whose reader does not read.
//
//   unread_pipe CAPACITY PREFILL FULL_AT PROGRAM [ARGUMENT...]
//
// runs PROGRAM with its standard output on a Windows pipe of CAPACITY
// bytes that already holds PREFILL dots, and reads nothing of it until
// PROGRAM has ended. It writes "full" to its own standard output once the
// pipe holds FULL_AT bytes, then, after PROGRAM has ended, what the pipe
// held, and exits with PROGRAM's status. A Unix pipe will not do under
// wine: a write blocked on one waits in the kernel, where no Windows call
// reaches it.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "piped_program.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const DWORD capacity = std::strtoul(argv[1], nullptr, 10);
  const DWORD prefill = std::strtoul(argv[2], nullptr, 10);
  const DWORD full_at = std::strtoul(argv[3], nullptr, 10);
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read_end, write_end;
  if (!::CreatePipe(&read_end, &write_end, &inherited, capacity)) return 3;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  const std::string dots(prefill, '.');
  DWORD n;
  if (prefill > 0 && !::WriteFile(write_end, dots.data(), prefill, &n, nullptr))
    return 4;

  PROCESS_INFORMATION started;
  if (!startPiped(argc, argv, 4, write_end, &started)) return 5;

  for (;;) {
    DWORD held = 0;
    if (!::PeekNamedPipe(read_end, nullptr, 0, nullptr, &held, nullptr) ||
        held >= full_at) {
      writeOut("full\n", 5);
      break;
    }
    if (::WaitForSingleObject(started.hProcess, 10) == WAIT_OBJECT_0) break;
  }
  ::WaitForSingleObject(started.hProcess, INFINITE);
  char buffer[4096];
  while (::ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0)
    writeOut(buffer, n);
  DWORD status = 0;
  ::GetExitCodeProcess(started.hProcess, &status);
  return static_cast<int>(status);
}
