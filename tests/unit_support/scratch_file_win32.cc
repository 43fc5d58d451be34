/*
 * Creates a file under a fresh name in the temporary folder, fills it and rewinds it.
 */
#include <windows.h>

#include <atomic>
#include <string>

#include "system/win32.h"
#include "unit_support/scratch_file.h"

namespace mervane {

namespace {

// The process id keeps concurrent programs apart and the counter keeps one program's files apart:
// mervane-1234-0.tmp, then mervane-1234-1.tmp.
std::wstring freshTemporaryName() {
  static std::atomic<unsigned> count{0};
  wchar_t folder[MAX_PATH + 1];
  // The path returned ends in a backslash, so the name follows directly.
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
  return std::wstring(folder, length) + L"mervane-" +
         std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(count++) + L".tmp";
}

}  // namespace

ScratchFile::ScratchFile(std::string_view content)
    : file_(reinterpret_cast<FileHandle::Native>(::CreateFileW(
          freshTemporaryName().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
          nullptr, CREATE_ALWAYS,
          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr))) {
  fill(content);
  // A write at an offset moves a Windows file's position: back to the start.
  const LARGE_INTEGER start{};
  ::SetFilePointerEx(handleOf(file_), start, nullptr, FILE_BEGIN);
}

}  // namespace mervane
