// The platform layer on Windows: HANDLEs, the wide ("W") functions, share
// modes in place of locks, and positioned reads and writes.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "system/platform.h"
#include "system/win32.h"

// The C runtime's parser of the wide command line, as wmain() gets it. The
// name is the runtime's, reserved as it is.
extern "C" int __wgetmainargs(  // NOLINT(bugprone-reserved-identifier)
    int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards,
    int* start_info);

namespace mervane {

IoError windowsError(DWORD error) {
  const int code = static_cast<int>(error);
  switch (error) {
    case ERROR_SUCCESS:
      return {};
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return {Cause::kAccessDenied, code};
    case ERROR_FILE_NOT_FOUND:
      return {Cause::kFileNotFound, code};
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
      return {Cause::kInvalidFilename, code};
    case ERROR_TOO_MANY_OPEN_FILES:
      return {Cause::kTooManyOpenFiles, code};
    case ERROR_HANDLE_EOF:
      return {Cause::kReadPastEnd, code};
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return {Cause::kDiskFull, code};
    case ERROR_PIPE_NOT_CONNECTED:
      // Wine's error for a write into a pipe whose reader has gone, where
      // Windows gives ERROR_NO_DATA: reported as Windows reports it.
      return {Cause::kSystem, ERROR_NO_DATA};
    default:
      return {Cause::kSystem, code};
  }
}

namespace {

std::wstring wideOf(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int length = static_cast<int>(bytes.size());
  UINT code_page = CP_UTF8;
  DWORD flags = MB_ERR_INVALID_CHARS;
  int wide_length =
      ::MultiByteToWideChar(code_page, flags, bytes.data(), length, nullptr, 0);
  if (wide_length == 0) {  // not UTF-8: a name in the ANSI code page
    code_page = CP_ACP;
    flags = 0;
    wide_length = ::MultiByteToWideChar(code_page, flags, bytes.data(), length,
                                        nullptr, 0);
  }
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  ::MultiByteToWideChar(code_page, flags, bytes.data(), length, wide.data(),
                        wide_length);
  return wide;
}

}  // namespace

std::wstring widePath(std::string_view bytes) {
  std::wstring name = wideOf(bytes);
  if (name.empty() || name.starts_with(L"\\\\?\\") ||
      name.starts_with(L"\\\\.\\"))
    return name;
  // The size with its terminating NUL; within MAX_PATH the usual rules hold.
  const DWORD needed = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (needed == 0 || needed <= MAX_PATH) return name;
  std::wstring full(needed, L'\0');
  const DWORD length =
      ::GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return name;
  full.resize(length);
  // The \\?\ form takes the path as it stands, so it is given the full
  // path, with its dots and separators already resolved.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string utf8Of(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = static_cast<int>(wide.size());
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length,
                                          nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, utf8.data(), bytes,
                        nullptr, nullptr);
  return utf8;
}

IoError FileHandle::closeNative(Native native) {
  if (!::CloseHandle(reinterpret_cast<HANDLE>(native)))
    return windowsError(::GetLastError());
  return {};
}

OpenAttempt tryOpenFile(const std::string& path, OpenMode mode) {
  DWORD access = GENERIC_READ;
  DWORD share = 0;  // held for exclusive use
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case OpenMode::kReadExisting:
      share = FILE_SHARE_READ;
      break;
    case OpenMode::kReadWriteExisting:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    case OpenMode::kCreateNew:
      // Refused where anything has the name, a link included.
      access = GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
  }
  const HANDLE handle =
      ::CreateFileW(widePath(path).c_str(), access, share, nullptr, disposition,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return {FileHandle(), windowsError(::GetLastError())};
  return {FileHandle(reinterpret_cast<FileHandle::Native>(handle)), {}};
}

bool refusesThisUser(const IoError& error) {
  // A sharing or lock violation, also "Access denied", is another program
  // holding the file: not the user's.
  return error.cause == Cause::kAccessDenied &&
         (error.code == ERROR_ACCESS_DENIED ||
          error.code == ERROR_WRITE_PROTECT);
}

bool alreadyExists(const IoError& error) {
  return error.cause == Cause::kSystem && (error.code == ERROR_FILE_EXISTS ||
                                           error.code == ERROR_ALREADY_EXISTS);
}

bool heldByAnother(const IoError& error) {
  return error.cause == Cause::kAccessDenied &&
         (error.code == ERROR_SHARING_VIOLATION ||
          error.code == ERROR_LOCK_VIOLATION);
}

std::string_view folderOf(std::string_view path) {
  const std::size_t separator = path.find_last_of("\\/");
  return separator == std::string_view::npos ? std::string_view()
                                             : path.substr(0, separator + 1);
}

std::string_view fileNameOf(std::string_view path) {
  return path.substr(folderOf(path).size());
}

IoError tryLockExclusive(const FileHandle&) {
  // Opened with no sharing: no other program can open the file meanwhile.
  return {};
}

bool othersMayWrite(const FileHandle&, IoOp) { return false; }

bool isRegularFile(const FileHandle& file, IoOp op) {
  const DWORD type = ::GetFileType(handleOf(file));
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR)
    failWithLastError(op);
  return type == FILE_TYPE_DISK;
}

IoError tryTruncateToEmpty(const FileHandle& file) {
  const LARGE_INTEGER start{};
  if (!::SetFilePointerEx(handleOf(file), start, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(handleOf(file)))
    return windowsError(::GetLastError());
  return {};
}

bool othersCanCutAnOpenFile() { return false; }

bool othersCanWriteAnOpenFile() { return false; }

bool trySetLength(const FileHandle& file, std::int64_t length) {
  LARGE_INTEGER end;
  end.QuadPart = length;
  return ::SetFilePointerEx(handleOf(file), end, nullptr, FILE_BEGIN) &&
         ::SetEndOfFile(handleOf(file));
}

std::int64_t fileSize(const FileHandle& file, IoOp op) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handleOf(file), &size)) failWithLastError(op);
  return static_cast<std::int64_t>(size.QuadPart);
}

namespace {

enum class Way { kRead, kWrite };

// Whether this is wine, which says so by an export of its NTDLL.
bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

OffsetCalls g_offset_calls = OffsetCalls::kChosen;

// Whether a transfer at an offset sets the file's position first. Under
// wine a read or write given its offset (OVERLAPPED) took 43-69 us, and
// setting the position and then a plain call about 0.9 us (the README has
// the figures). On Windows the offset in the call is one system call where
// the other way takes two. Setting the position is sound because the target
// is held with no sharing and one thread transfers through a handle at a
// time.
bool positionFirst() {
  static const bool wine = underWine();
  switch (g_offset_calls) {
    case OffsetCalls::kChosen:
      return wine;
    case OffsetCalls::kInTheCall:
      return false;
    case OffsetCalls::kPositionFirst:
      return true;
  }
  return wine;
}

// The transfer loop of both ways: `step(done, chunk, n, at)` makes one call
// for `chunk` bytes from `done` on, at `at` (null for the file's position).
template <typename Step>
Transferred transferLoop(HANDLE handle, Way way, std::size_t length,
                         std::int64_t offset, Step step) {
  Transferred moved;
  const bool position_first = offset != kNoOffset && positionFirst();
  while (moved.bytes < length) {
    const DWORD chunk = static_cast<DWORD>(
        std::min<std::size_t>(length - moved.bytes, DWORD{1} << 30));
    OVERLAPPED position{};
    OVERLAPPED* at = nullptr;
    const auto where = static_cast<std::uint64_t>(offset) + moved.bytes;
    if (position_first) {
      LARGE_INTEGER to;
      to.QuadPart = static_cast<LONGLONG>(where);
      if (!::SetFilePointerEx(handle, to, nullptr, FILE_BEGIN)) {
        moved.error = windowsError(::GetLastError());
        return moved;
      }
    } else if (offset != kNoOffset) {
      position.Offset = static_cast<DWORD>(where);
      position.OffsetHigh = static_cast<DWORD>(where >> 32);
      at = &position;
    }
    DWORD n = 0;
    const BOOL done = step(moved.bytes, chunk, &n, at);
    if (done && n > 0) {
      moved.bytes += n;
      continue;
    }
    const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    if (!done && stoppedOrRetry(error)) {
      moved.bytes += n;
      continue;
    }
    if (error == ERROR_SUCCESS ||
        (way == Way::kRead && error == ERROR_BROKEN_PIPE)) {
      // Nothing moved: the end of the file or of the pipe, or no room.
      moved.error = {way == Way::kRead ? Cause::kReadPastEnd : Cause::kDiskFull,
                     0};
    } else {
      moved.error = windowsError(error);
    }
    return moved;
  }
  return moved;
}

}  // namespace

void forceOffsetCalls(OffsetCalls way) { g_offset_calls = way; }

Transferred transferRead(const FileHandle& file, char* buffer,
                         std::size_t length, std::int64_t offset) {
  const HANDLE handle = handleOf(file);
  return transferLoop(
      handle, Way::kRead, length, offset,
      [&](std::size_t done, DWORD chunk, DWORD* n, OVERLAPPED* at) {
        return ::ReadFile(handle, buffer + done, chunk, n, at);
      });
}

Transferred transferWrite(const FileHandle& file, const char* data,
                          std::size_t length, std::int64_t offset) {
  const HANDLE handle = handleOf(file);
  return transferLoop(
      handle, Way::kWrite, length, offset,
      [&](std::size_t done, DWORD chunk, DWORD* n, OVERLAPPED* at) {
        return ::WriteFile(handle, data + done, chunk, n, at);
      });
}

std::size_t readSome(const FileHandle& file, char* buffer, std::size_t length,
                     IoOp op) {
  DWORD n = 0;
  const DWORD chunk =
      static_cast<DWORD>(std::min<std::size_t>(length, DWORD{1} << 30));
  while (!::ReadFile(handleOf(file), buffer, chunk, &n, nullptr)) {
    const DWORD error = ::GetLastError();
    if (stoppedOrRetry(error)) continue;
    // A pipe whose writer has closed has ended, like a file.
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
    failIo(op, windowsError(error));
  }
  return n;
}

void markModified(const FileHandle& file, IoOp op) {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  if (!::SetFileTime(handleOf(file), nullptr, nullptr, &now))
    failWithLastError(op);
}

void syncToStorage(const FileHandle& file, IoOp op) {
  // A device or pipe has no storage of its own to flush to.
  if (!isDiskFile(file)) return;
  while (!::FlushFileBuffers(handleOf(file)))
    if (!stoppedOrRetry(::GetLastError())) failWithLastError(op);
}

void syncFolderOf(const std::string&, IoOp) {}

namespace {

// The volume and file numbers of `handle`, or false.
bool fileIdOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  return ::GetFileInformationByHandle(handle, info) != 0;
}

}  // namespace

bool isSameFile(const FileHandle& file, const std::string& path, IoOp) {
  // Opened to read its attributes alone, which no share mode refuses.
  const HANDLE named = ::CreateFileW(
      widePath(path).c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  const bool same = fileIdOf(handleOf(file), &a) && fileIdOf(named, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh &&
                    a.nFileIndexLow == b.nFileIndexLow;
  ::CloseHandle(named);
  return same;
}

bool isExistingNonDirectory(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(widePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

OwnExecutable ownExecutable(IoOp op) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(),
                                         static_cast<DWORD>(path.size()));
    if (n == 0) failWithLastError(op);
    if (n < path.size()) {  // else cut short: try again with more room
      path.resize(n);
      return {utf8Of(path), true};
    }
    path.resize(path.size() * 2);
  }
}

std::vector<std::string> commandArguments(int, char**) {
  // The narrow argv holds the ANSI code page's rendering, which loses what
  // it cannot show: the wide command line has the names as typed.
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  int start_info = 0;
  std::vector<std::string> arguments;
  if (__wgetmainargs(&argc, &argv, &env, 0, &start_info) < 0) return arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(utf8Of(argv[i]));
  return arguments;
}

bool isTerminal(StandardStream stream) {
  DWORD mode = 0;
  return ::GetConsoleMode(reinterpret_cast<HANDLE>(standardNative(stream)),
                          &mode) != 0;
}

FileHandle::Native standardNative(StandardStream stream) {
  return reinterpret_cast<FileHandle::Native>(
      ::GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE
                                                       : STD_ERROR_HANDLE));
}

void prepareProcess() {
  // A missing drive or disk fails the call instead of asking the user.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  reportFailedAllocations();
}

std::string_view systemErrorText(int code) {
  static std::string text;
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&message),
      0, nullptr);
  if (length == 0) {
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "System error %d", code);
    text = fallback;
    return text;
  }
  text = utf8Of({message, length});
  ::LocalFree(message);
  // Its line end and the closing full stop do not belong in the report.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

void exitProcess(int status) { ::ExitProcess(static_cast<UINT>(status)); }

}  // namespace mervane
