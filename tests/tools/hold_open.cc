// A Windows program that holds a file open, as another program (a running
// game, an editor) would, for the end-to-end tests of the Windows build:
//
//   hold_open FILE none|read|readwrite|writing
//
// opens FILE for reading, created if missing, sharing it with no one, with
// readers, or with readers and writers (and, with "writing", for writing
// too, sharing it with both); writes "held" to standard output; and keeps
// it open until its standard input ends.
#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  DWORD share = 0;
  if (std::strcmp(argv[2], "read") == 0) share = FILE_SHARE_READ;
  const bool writing = std::strcmp(argv[2], "writing") == 0;
  if (writing || std::strcmp(argv[2], "readwrite") == 0)
    share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const HANDLE file = ::CreateFileA(
      argv[1], writing ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, share,
      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD n;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "held\n", 5, &n, nullptr);
  char buffer[64];
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n,
                    nullptr) &&
         n > 0) {
  }
  ::CloseHandle(file);
  return 0;
}
