// What the Windows tools of the end-to-end tests share: a program started
// with its standard output on a Windows pipe of the tool's, and the tool's
// own standard output.
#ifndef MERVANE_TESTS_TOOLS_PIPED_PROGRAM_H_
#define MERVANE_TESTS_TOOLS_PIPED_PROGRAM_H_

#include <windows.h>

#include <string>

inline void writeOut(const char* data, DWORD length) {
  DWORD n;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), data, length, &n, nullptr);
}

// Starts argv[first] with the arguments after it, each quoted, its standard
// output on `write_end` and the tool's own standard input and error, and
// closes `write_end`, which only the program holds from then on.
inline bool startPiped(int argc, char** argv, int first, HANDLE write_end,
                       PROCESS_INFORMATION* started) {
  std::string command;
  for (int i = first; i < argc; ++i)
    command += std::string(i > first ? " \"" : "\"") + argv[i] + "\"";
  STARTUPINFOA start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = write_end;
  start.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  *started = {};
  const bool made =
      ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                       nullptr, nullptr, &start, started) != 0;
  ::CloseHandle(write_end);
  return made;
}

#endif  // MERVANE_TESTS_TOOLS_PIPED_PROGRAM_H_
