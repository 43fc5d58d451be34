// The platform layer: thin wrappers over the POSIX calls the program needs.
// Every wrapper checks its call and ends the run through failIo() when it
// fails, so callers read as straight-line logic. Nothing here retries beyond
// EINTR (after checking for a stop signal), partial transfers and a
// non-blocking descriptor that is not ready yet.
#ifndef MERVANE_COMMON_PLATFORM_H_
#define MERVANE_COMMON_PLATFORM_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/io_failure.h"
#include "common/run_end.h"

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

// Calls `call` again while it fails with EINTR. A stop signal is what
// usually interrupts a call, so each retry first gives it its chance to end
// the run.
template <typename Call>
auto retryOnEintr(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
    stopIfRequested();
  }
}

enum class Transfer { kRead, kWrite };
inline constexpr std::int64_t kNoOffset = -1;

struct Transferred {
  std::size_t bytes = 0;  // moved before the end, whatever the end
  int error = 0;          // 0 when all moved, else errno or a kErr cause
};

// The one transfer loop: moves `length` bytes between `data` and `fd`, at
// `offset` (pread/pwrite) or, with kNoOffset, at the descriptor's position.
// Partial transfers go on where they stopped; a descriptor that would block
// is waited for. A transfer that moves no byte ends with kErrShortRead or
// kErrShortWrite. Never ends the run; `data` is only read for kWrite.
Transferred transferAll(int fd, Transfer way, char* data, std::size_t length,
                        std::int64_t offset);

// Opens `path` with `flags` (O_CLOEXEC is added). An ENOENT whose folder is
// missing is reported as such, apart from a missing file.
FileHandle openFile(const std::string& path, int flags, IoOp op);

// Takes an exclusive advisory lock without waiting; a lock held elsewhere is
// reported as "Access denied".
void lockExclusive(const FileHandle& file, IoOp op);

void truncateToEmpty(const FileHandle& file, IoOp op);

// The size of a file or of a block device, from the end position. Something
// that cannot be positioned, such as a FIFO, fails with "Illegal seek".
std::int64_t fileSize(const FileHandle& file, IoOp op);

// One read(2) of up to `length` bytes; 0 means end of file.
std::size_t readSome(const FileHandle& file, char* buffer, std::size_t length,
                     IoOp op);
// Reads exactly `length` bytes at `offset`; fewer is "Read past end of file".
void readExactlyAt(const FileHandle& file, char* buffer, std::size_t length,
                   std::int64_t offset, IoOp op);
// Writes all `length` bytes; a write that makes no progress is "Disk Full".
void writeAll(int fd, const char* data, std::size_t length, IoOp op);

std::size_t pageSize();

// Maps `length` bytes of `file` from `offset` (a multiple of the page size)
// for reading and writing, shared with the file. Returns nullptr, with
// errno set, where the file system or the system refuses.
char* mapShared(const FileHandle& file, std::int64_t offset,
                std::size_t length);
void unmap(char* address, std::size_t length, IoOp op);

// Sets the file's modification time to now, as a write(2) would. Stores
// through a mapping do not always move it.
void markModified(const FileHandle& file, IoOp op);

// True when `path` exists and is not a directory (symbolic links followed).
// Any failed query counts as "does not exist".
bool isExistingNonDirectory(const std::string& path);

// The full path of the running executable.
std::string ownExecutablePath(IoOp op);

// Makes sure descriptors 0 to 2 are taken, so that no file the program opens
// can become its standard output. A closed one gets /dev/null read-only, on
// which every write fails as it should.
void reserveStandardStreams();

// Sets SIG_IGN, SIG_DFL or a plain handler, with no flags and no further
// signal blocked while it runs. Async-signal-safe.
void setSignalAction(int signal_number, void (*handler)(int));

// A write into a closed pipe then fails with EPIPE instead of killing us.
void ignoreBrokenPipe();

}  // namespace mervane

#endif  // MERVANE_COMMON_PLATFORM_H_
