// Mappings and holes on POSIX systems (Linux): mmap, the process's own
// fault counts, and SEEK_HOLE and SEEK_DATA for a sparse file.
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "system/mapping.h"
#include "system/posix.h"

namespace mervane {

std::size_t pageSize() {
  static const std::size_t size =
      static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

char* mapShared(const FileHandle& file, std::int64_t offset,
                std::size_t length) {
  // Not populated, though the search reads every page: faulting them all
  // in up front was slower on a file held in small folios, and no faster on
  // large ones (the figures are in the README).
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED,
                         fdOf(file), static_cast<off_t>(offset));
  return address == MAP_FAILED ? nullptr : static_cast<char*>(address);
}

char* mapForReading(const FileHandle& file, std::int64_t offset,
                    std::size_t length) {
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fdOf(file),
                         static_cast<off_t>(offset));
  return address == MAP_FAILED ? nullptr : static_cast<char*>(address);
}

void unmap(char* address, std::size_t length, IoOp op) {
  if (::munmap(address, length) != 0) failWithErrno(op);
}

// A mapping's stores are in the page cache, which the flush of the file
// writes out with the rest.
void flushMapped(char*, std::size_t, IoOp) {}

bool countsPageFaults() { return true; }

int matchesPerPageWorthStoring() { return 0; }

PageFaults pageFaultsSoFar() {
  rusage usage{};
  // It cannot fail for RUSAGE_SELF; counts that stay 0 only cost speed.
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return {};
  return {usage.ru_minflt, usage.ru_majflt};
}

bool mappedReadsFillHoles(const FileHandle& file, IoOp op) {
  struct stat info;
  struct statfs system;
  if (::fstat(fdOf(file), &info) != 0 || ::fstatfs(fdOf(file), &system) != 0)
    failWithErrno(op);
  // A block device's own file system is devtmpfs, which says TMPFS_MAGIC.
  return S_ISREG(info.st_mode) && system.f_type == TMPFS_MAGIC;
}

std::int64_t nextHole(const FileHandle& file, std::int64_t offset, IoOp op) {
  const off_t hole = ::lseek(fdOf(file), static_cast<off_t>(offset), SEEK_HOLE);
  if (hole < 0 && errno == ENXIO) return kNoOffset;
  if (hole < 0) failWithErrno(op);
  return static_cast<std::int64_t>(hole);
}

std::int64_t tryNextData(const FileHandle& file, std::int64_t offset) {
  const off_t data = ::lseek(fdOf(file), static_cast<off_t>(offset), SEEK_DATA);
  return data < 0 ? kNoOffset : static_cast<std::int64_t>(data);
}

StorageUse storageUse(const FileHandle& file, IoOp op) {
  struct stat facts {};
  if (::fstat(fdOf(file), &facts) != 0) failWithErrno(op);
  return {static_cast<std::int64_t>(facts.st_size),
          static_cast<std::int64_t>(facts.st_blocks)};
}

}  // namespace mervane
