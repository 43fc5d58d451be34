// The run log's folder on Windows: beside the executable, where the
// folder's ACL says who may write, or under %LOCALAPPDATA%.
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "system/log_folder.h"
#include "system/win32.h"

namespace mervane {

namespace {

// The program's own folder under %LOCALAPPDATA%.
constexpr char kProgramFolder[] = "Mervane";

// Opens the log at `path` for writing, created if missing and not emptied,
// shared with readers alone: no other program may write it meanwhile, so a
// second run is refused, but a reader that lets others write, as readers
// do, stops no run. (One that lets no one write cannot be opened beside.)
LogPlace openedPlace(std::string path) {
  const HANDLE handle =
      ::CreateFileW(widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return {FileHandle(), std::move(path), windowsError(::GetLastError()),
            Unfit::kNone};
  // NUL is a character device; a file in a folder is on a disk.
  const bool null_device = ::GetFileType(handle) != FILE_TYPE_DISK;
  return {FileHandle(reinterpret_cast<FileHandle::Native>(handle)),
          std::move(path),
          {},
          Unfit::kNone,
          null_device};
}

// Whether a reparse point (a symbolic link or a junction) stands in the
// place of the folder `path`. Its attributes say so, and so does the
// folder opened as it stands, not followed; wine tells only the first, for
// a Unix link.
bool isReparsePoint(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return true;
  const HANDLE handle = ::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool reparse = ::GetFileInformationByHandleEx(
                           handle, FileAttributeTagInfo, &tag, sizeof tag) &&
                       (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  ::CloseHandle(handle);
  return reparse;
}

}  // namespace

LogPlace openLogBesideExecutable(std::string_view folder,
                                 std::string_view name) {
  // Who may write the folder is its ACL's to say, which Windows applies.
  return openedPlace(std::string(folder) + std::string(name));
}

LogPlace openLogInStateFolder(std::string_view name) {
  // The variable the user's session sets from the known folder
  // FOLDERID_LocalAppData. Reading it needs nothing beyond KERNEL32, where
  // asking for the known folder itself would add SHELL32 and OLE32 to the
  // executable's imports, loaded by every run.
  const wchar_t* const variable = L"LOCALAPPDATA";
  const DWORD needed = ::GetEnvironmentVariableW(variable, nullptr, 0);
  std::wstring local(needed, L'\0');
  const DWORD length =
      needed == 0 ? 0
                  : ::GetEnvironmentVariableW(variable, local.data(), needed);
  local.resize(length < needed ? length : 0);
  // Only a full path: a drive's root or a UNC share.
  const bool full =
      local.size() >= 3 &&
      ((local[1] == L':' && (local[2] == L'\\' || local[2] == L'/')) ||
       (local[0] == L'\\' && local[1] == L'\\'));
  while (full && local.size() > 2 &&
         (local.back() == L'\\' || local.back() == L'/'))
    local.pop_back();
  const std::string folder =
      (full ? utf8Of(local) : "%LOCALAPPDATA%") + "\\" + kProgramFolder;
  std::string path = folder + "\\" + std::string(name);
  if (!full)
    return {FileHandle(),
            std::move(path),
            {Cause::kInvalidFilename, ERROR_PATH_NOT_FOUND},
            Unfit::kNone};
  const std::wstring wide = widePath(folder);
  if (!::CreateDirectoryW(wide.c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS)
    return {FileHandle(), std::move(path), windowsError(::GetLastError()),
            Unfit::kNone};
  // The user's profile is the user's alone by its ACL, but a link in the
  // program's folder's place could lead the log anywhere the run may write.
  // Inside the folder, a link can only be the user's own.
  if (isReparsePoint(wide))
    return {FileHandle(),
            std::move(path),
            {Cause::kAccessDenied, ERROR_ACCESS_DENIED},
            Unfit::kFolderLink};
  return openedPlace(std::move(path));
}

LogPlace openLogOff(std::string path) {
  const HANDLE handle =
      ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return {FileHandle(), std::move(path), windowsError(::GetLastError()),
            Unfit::kNone};
  return {FileHandle(reinterpret_cast<FileHandle::Native>(handle)),
          std::move(path),
          {},
          Unfit::kNone,
          true};
}

IoError tryLockRunLog(const FileHandle&) {
  // Opened with no sharing for writers: no other run can open it meanwhile.
  return {};
}

}  // namespace mervane
