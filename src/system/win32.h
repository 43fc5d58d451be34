// What the Windows implementation files of the platform layer share, and
// nothing else includes: the error mapping, the handle behind a FileHandle,
// and the conversions between the program's bytes and Windows' wide names.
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

inline HANDLE handleOf(const FileHandle& file) {
  return reinterpret_cast<HANDLE>(file.native());
}

// A name as the wide functions take it: its bytes read as UTF-8 where they
// are valid UTF-8, else in the ANSI code page; and, where its full path is
// too long for the usual rules, that path in the \\?\ form.
std::wstring widePath(std::string_view bytes);

// UTF-8 bytes of a wide string, as the program holds names and texts.
std::string utf8Of(std::wstring_view wide);

}  // namespace mervane

#endif  // MERVANE_SYSTEM_WIN32_H_
