// What the Windows implementation files of the platform layer share, and
// nothing else includes: the error mapping, the handle behind a FileHandle
// and its kind, and the conversions between the program's bytes and
// Windows' wide names.
#ifndef MERVANE_SYSTEM_WIN32_H_
#define MERVANE_SYSTEM_WIN32_H_

#include <windows.h>

#include <string>
#include <string_view>

#include "system/io_failure.h"
#include "system/platform.h"

namespace mervane {

// The one place that maps a Windows error code to the cause a report names.
IoError windowsError(DWORD error);

[[noreturn]] inline void failWithLastError(IoOp op) {
  failIo(op, windowsError(::GetLastError()));
}

inline HANDLE handleOf(const FileHandle& file) {
  return reinterpret_cast<HANDLE>(file.native());
}

inline bool isDiskFile(const FileHandle& file) {
  return ::GetFileType(handleOf(file)) == FILE_TYPE_DISK;
}

// A name as the wide functions take it: its bytes read as UTF-8 where they
// are valid UTF-8, else in the ANSI code page; and, where its full path is
// too long for the usual rules, that path in the \\?\ form.
std::wstring widePath(std::string_view bytes);

// For a call that failed with `error`: where a stop cancelled it, acts on
// the stop, which ends the run, and otherwise returns true, so that the
// call is made again; false for any other error.
bool stoppedOrRetry(DWORD error);

// UTF-8 bytes of a wide string, as the program holds names and texts.
std::string utf8Of(std::wstring_view wide);

}  // namespace mervane

#endif  // MERVANE_SYSTEM_WIN32_H_
