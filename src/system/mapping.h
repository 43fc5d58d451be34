// Memory mappings of a file and the holes of a sparse one: the part of the
// platform layer (platform.h) that a search through mapped windows needs --
// mapping and unmapping, the page faults that weigh a mapping against
// copies, and where a file's holes and data lie, which a mapping must not
// fill. One file per system implements it (mapping_posix.cc,
// mapping_win32.cc), chosen by the build.
#ifndef MERVANE_SYSTEM_MAPPING_H_
#define MERVANE_SYSTEM_MAPPING_H_

#include <cstddef>
#include <cstdint>

#include "system/io_failure.h"
#include "system/platform.h"

namespace mervane {

std::size_t pageSize();

// Maps `length` bytes of `file` from `offset` (a multiple of the page size)
// for reading and writing, shared with the file. Returns nullptr where the
// file system or the system refuses; the caller then reads and writes.
char* mapShared(const FileHandle& file, std::int64_t offset,
                std::size_t length);
// The same for reading alone, of a file opened for reading.
char* mapForReading(const FileHandle& file, std::int64_t offset,
                    std::size_t length);
void unmap(char* address, std::size_t length, IoOp op);
// Hands the stores made through a mapping to the file, where the flush of
// the file alone would not write them out (Windows: FlushViewOfFile); the
// file's flush (syncToStorage) must still follow.
void flushMapped(char* address, std::size_t length, IoOp op);

// The page faults the process has taken so far, where the system counts
// them (countsPageFaults), else none. A mapping of a file takes a minor
// fault for about each folio of the page cache it touches, and a major one
// where the page cache does not hold the file yet and it must be read.
struct PageFaults {
  std::int64_t minor = 0;
  std::int64_t major = 0;
};
PageFaults pageFaultsSoFar();
bool countsPageFaults();

// The fewest matches a page for which storing them through a mapping costs
// less than a positioned write of each, where a mapping's first store to a
// page costs far more than a write, or 0 where it does not.
int matchesPerPageWorthStoring();

// Whether reading a hole of `file` through a mapping gives it storage: so
// it is where the page cache is the file's storage (tmpfs), and a search
// through a mapping would fill a sparse file's holes with zeros.
bool mappedReadsFillHoles(const FileHandle& file, IoOp op);
// The start of the first hole at or after `offset`, or the file's size when
// there is none; kNoOffset when `offset` is at or past the end, which the
// file has then been cut to.
std::int64_t nextHole(const FileHandle& file, std::int64_t offset, IoOp op);
// The start of the first stretch of data at or after `offset`, or kNoOffset
// where there is none or the system cannot tell. Best effort: it never ends
// the run.
std::int64_t tryNextData(const FileHandle& file, std::int64_t offset);

// A regular file's size and the storage it holds, in 512-byte units: a
// hole punched or cut into the file gives storage back, so a count that
// has not gone down since a look at the file's holes says that none has
// opened since (short of one given back and as much taken in between).
struct StorageUse {
  std::int64_t size = 0;
  std::int64_t blocks = 0;
};
StorageUse storageUse(const FileHandle& file, IoOp op);

}  // namespace mervane

#endif  // MERVANE_SYSTEM_MAPPING_H_
