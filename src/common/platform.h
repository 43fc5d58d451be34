// The platform layer: thin wrappers over the POSIX calls the program needs.
// Every wrapper checks its call and ends the run through failIo() when it
// fails, so callers read as straight-line logic. Nothing here retries beyond
// EINTR and partial transfers.
#ifndef MERVANE_COMMON_PLATFORM_H_
#define MERVANE_COMMON_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/io_failure.h"

namespace mervane {

// Owns one file descriptor. close() is the checked way to release it; the
// destructor only releases what an early end left open.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const { return fd_; }
  void close(IoOp op);
  int release();

 private:
  int fd_ = -1;
};

// Opens `path` with `flags` (O_CLOEXEC is added). An ENOENT whose folder is
// missing is reported as such, apart from a missing file.
FileHandle openFile(const std::string& path, int flags, IoOp op);

// Takes an exclusive advisory lock without waiting; a lock held elsewhere is
// reported as "Access denied".
void lockExclusive(const FileHandle& file, IoOp op);

void truncateToEmpty(const FileHandle& file, IoOp op);
std::int64_t fileSize(const FileHandle& file, IoOp op);

// One read(2) of up to `length` bytes; 0 means end of file.
std::size_t readSome(const FileHandle& file, char* buffer, std::size_t length,
                     IoOp op);
// Reads exactly `length` bytes at `offset`; fewer is "Read past end of file".
void readExactlyAt(const FileHandle& file, char* buffer, std::size_t length,
                   std::int64_t offset, IoOp op);
// Writes all `length` bytes; a write that makes no progress is "Disk Full".
void writeAll(int fd, const char* data, std::size_t length, IoOp op);
void writeAllAt(const FileHandle& file, const char* data, std::size_t length,
                std::int64_t offset, IoOp op);

// True when `path` exists and is not a directory (symbolic links followed).
// Any failed query counts as "does not exist".
bool isExistingNonDirectory(const std::string& path);

// The full path of the running executable.
std::string ownExecutablePath(IoOp op);

// Makes sure descriptors 0 to 2 are taken, so that no file the program opens
// can become its standard output. A closed one gets /dev/null read-only, on
// which every write fails as it should.
void reserveStandardStreams();

// A write into a closed pipe then fails with EPIPE instead of killing us.
void ignoreBrokenPipe();

}  // namespace mervane

#endif  // MERVANE_COMMON_PLATFORM_H_
