// Mappings and holes on Windows: views of file mappings, which begin at the
// allocation granularity, and a sparse file's allocated ranges.
#include <windows.h>

#include <algorithm>

#include "system/mapping.h"
#include "system/win32.h"

namespace mervane {

std::size_t pageSize() {
  static const std::size_t size = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  return size;
}

namespace {

// Where a view of a file mapping may begin, in the file and in memory.
std::size_t allocationGranularity() {
  static const std::size_t size = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwAllocationGranularity);
  }();
  return size;
}

// The view that holds `address`, one that mapShared() returned.
void* viewOf(char* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  return reinterpret_cast<void*>(at - at % allocationGranularity());
}

// A view of `length` bytes of `file` from `offset`, with `protection` for
// the mapping and `access` for the view. The mapping is of the whole file,
// which its view keeps alive once its own handle is closed. A view begins
// at a multiple of the allocation granularity (64 KiB), so it may begin up
// to that far before `offset`.
char* mapView(const FileHandle& file, std::int64_t offset, std::size_t length,
              DWORD protection, DWORD access) {
  const HANDLE mapping =
      ::CreateFileMappingW(handleOf(file), nullptr, protection, 0, 0, nullptr);
  if (mapping == nullptr) return nullptr;
  const auto lead = static_cast<std::size_t>(offset) % allocationGranularity();
  const auto from = static_cast<std::uint64_t>(offset) - lead;
  void* const view =
      ::MapViewOfFile(mapping, access, static_cast<DWORD>(from >> 32),
                      static_cast<DWORD>(from), lead + length);
  ::CloseHandle(mapping);
  return view == nullptr ? nullptr : static_cast<char*>(view) + lead;
}

}  // namespace

char* mapShared(const FileHandle& file, std::int64_t offset,
                std::size_t length) {
  return mapView(file, offset, length, PAGE_READWRITE,
                 FILE_MAP_READ | FILE_MAP_WRITE);
}

char* mapForReading(const FileHandle& file, std::int64_t offset,
                    std::size_t length) {
  return mapView(file, offset, length, PAGE_READONLY, FILE_MAP_READ);
}

void unmap(char* address, std::size_t, IoOp op) {
  if (!::UnmapViewOfFile(viewOf(address))) failWithLastError(op);
}

void flushMapped(char* address, std::size_t length, IoOp op) {
  // Hands the view's stores to the file system; syncToStorage's
  // FlushFileBuffers then waits for them, and for the file's metadata.
  while (!::FlushViewOfFile(address, length))
    if (!stoppedOrRetry(::GetLastError())) failWithLastError(op);
}

PageFaults pageFaultsSoFar() { return {}; }

bool countsPageFaults() { return false; }

int matchesPerPageWorthStoring() {
  // Under wine, windows of 16 MiB with a match every page took 1.96 times
  // as long stored through their views as written, with 2 a page 1.32
  // times, and with 4 a page 0.64 times (the README has the figures).
  return 3;
}

namespace {

// The stretches of `file` from `offset` on that hold storage, as NTFS keeps
// a sparse file: the first one at or after `offset`, merged with those that
// follow it without a gap. False where the system cannot tell.
struct Allocated {
  std::int64_t from = kNoOffset;  // kNoOffset: none from `offset` on
  std::int64_t to = kNoOffset;
};
bool allocatedFrom(const FileHandle& file, std::int64_t offset,
                   std::int64_t size, Allocated* found) {
  FILE_ALLOCATED_RANGE_BUFFER query;
  query.FileOffset.QuadPart = offset;
  query.Length.QuadPart = size - offset;
  FILE_ALLOCATED_RANGE_BUFFER ranges[16];
  *found = {};
  for (;;) {
    DWORD bytes = 0;
    const BOOL all =
        ::DeviceIoControl(handleOf(file), FSCTL_QUERY_ALLOCATED_RANGES, &query,
                          sizeof query, ranges, sizeof ranges, &bytes, nullptr);
    if (!all && ::GetLastError() != ERROR_MORE_DATA) return false;
    const DWORD count = bytes / sizeof ranges[0];
    for (DWORD i = 0; i < count; ++i) {
      const std::int64_t start = ranges[i].FileOffset.QuadPart;
      const std::int64_t end = start + ranges[i].Length.QuadPart;
      if (found->from == kNoOffset) {
        found->from = start;
      } else if (start > found->to) {
        return true;
      }
      found->to = end;
    }
    if (all || count == 0 || found->to >= size) return true;
    query.FileOffset.QuadPart = found->to;
    query.Length.QuadPart = size - found->to;
  }
}

bool isSparse(const FileHandle& file, IoOp op) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handleOf(file), &info))
    failWithLastError(op);
  return (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
}

}  // namespace

// Whether a view's reads give a sparse file's holes storage is the file
// system's to say, and the documentation does not: a view is never laid
// over a hole of a sparse file, whose holes are asked for. A file that is
// not sparse has none.
bool mappedReadsFillHoles(const FileHandle& file, IoOp op) {
  return isDiskFile(file) && isSparse(file, op);
}

std::int64_t nextHole(const FileHandle& file, std::int64_t offset, IoOp op) {
  const std::int64_t size = fileSize(file, op);
  if (offset >= size) return kNoOffset;
  Allocated found;
  if (!allocatedFrom(file, offset, size, &found)) failWithLastError(op);
  if (found.from == kNoOffset || found.from > offset) return offset;
  return std::min(found.to, size);
}

std::int64_t tryNextData(const FileHandle& file, std::int64_t offset) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handleOf(file), &size) || offset >= size.QuadPart)
    return kNoOffset;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handleOf(file), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0)
    return offset;
  Allocated found;
  if (!allocatedFrom(file, offset, size.QuadPart, &found)) return kNoOffset;
  return found.from == kNoOffset ? kNoOffset : std::max(found.from, offset);
}

StorageUse storageUse(const FileHandle& file, IoOp op) {
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(handleOf(file), FileStandardInfo, &info,
                                      sizeof info))
    failWithLastError(op);
  return {static_cast<std::int64_t>(info.EndOfFile.QuadPart),
          static_cast<std::int64_t>(info.AllocationSize.QuadPart / 512)};
}

}  // namespace mervane
