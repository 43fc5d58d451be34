// The platform layer on POSIX systems (Linux): descriptors, errno, advisory
// locks in place of share modes, and /proc for the executable's own path.
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "system/platform.h"
#include "system/posix.h"
#include "system/run_end.h"

namespace mervane {

IoError posixError(int error) {
  switch (error) {
    case 0:
      return {};
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return {Cause::kAccessDenied, error};
    case ENOENT:
      return {Cause::kFileNotFound, error};
    case ENOTDIR:
      return {Cause::kInvalidFilename, error};
    case EMFILE:
    case ENFILE:
      return {Cause::kTooManyOpenFiles, error};
    case ENOSPC:
    case EFBIG:
      return {Cause::kDiskFull, error};
    default:
      return {Cause::kSystem, error};
  }
}

namespace {

int fdOf(const FileHandle& file) { return static_cast<int>(file.native()); }

[[noreturn]] void failWithErrno(IoOp op) { failIo(op, posixError(errno)); }

bool folderOfPathExists(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return true;  // the working directory
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  struct stat info;
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

IoError FileHandle::closeNative(Native native) {
  // Linux releases the descriptor even when close() fails, so no retry.
  if (::close(static_cast<int>(native)) != 0 && errno != EINTR)
    return posixError(errno);
  return {};
}

FileHandle openFile(const std::string& path, OpenMode mode, IoOp op) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kReadExisting:
      flags |= O_RDONLY;
      break;
    case OpenMode::kReadWriteExisting:
      flags |= O_RDWR;
      break;
    case OpenMode::kCreateForWriting:
      flags |= O_WRONLY | O_CREAT;
      break;
  }
  const int fd =
      retryOnEintr([&] { return ::open(path.c_str(), flags, 0666); });
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT && !folderOfPathExists(path))
      failIo(op, {Cause::kInvalidFilename, error});
    failIo(op, posixError(error));
  }
  return FileHandle(fd);
}

void lockExclusive(const FileHandle& file, IoOp op) {
  if (retryOnEintr([&] { return ::flock(fdOf(file), LOCK_EX | LOCK_NB); }) !=
      0) {
    if (errno == EWOULDBLOCK) failIo(op, {Cause::kAccessDenied, errno});
    failWithErrno(op);
  }
}

bool isRegularFile(const FileHandle& file, IoOp op) {
  struct stat info;
  if (::fstat(fdOf(file), &info) != 0) failWithErrno(op);
  return S_ISREG(info.st_mode);
}

void truncateToEmpty(const FileHandle& file, IoOp op) {
  if (retryOnEintr([&] { return ::ftruncate(fdOf(file), 0); }) != 0)
    failWithErrno(op);
}

std::int64_t fileSize(const FileHandle& file, IoOp op) {
  // fstat gives 0 for a block device; the end position is right for both.
  const off_t end = ::lseek(fdOf(file), 0, SEEK_END);
  if (end < 0) failWithErrno(op);
  return static_cast<std::int64_t>(end);
}

Transferred transferAll(const FileHandle& file, Transfer way, char* data,
                        std::size_t length, std::int64_t offset) {
  const int fd = fdOf(file);
  Transferred moved;
  while (moved.bytes < length) {
    char* const at = data + moved.bytes;
    const std::size_t rest = length - moved.bytes;
    const off_t where =
        static_cast<off_t>(offset + static_cast<std::int64_t>(moved.bytes));
    const ssize_t n = retryOnEintr([&] {
      if (way == Transfer::kRead)
        return offset == kNoOffset ? ::read(fd, at, rest)
                                   : ::pread(fd, at, rest, where);
      return offset == kNoOffset ? ::write(fd, at, rest)
                                 : ::pwrite(fd, at, rest, where);
    });
    if (n > 0) {
      moved.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor whose other end is slow: wait for it.
      pollfd ready{
          fd, static_cast<short>(way == Transfer::kRead ? POLLIN : POLLOUT), 0};
      if (retryOnEintr([&] { return ::poll(&ready, 1, -1); }) >= 0) continue;
    }
    if (n < 0) {
      moved.error = posixError(errno);
    } else {
      moved.error = {
          way == Transfer::kRead ? Cause::kReadPastEnd : Cause::kDiskFull, 0};
    }
    return moved;
  }
  return moved;
}

std::size_t readSome(const FileHandle& file, char* buffer, std::size_t length,
                     IoOp op) {
  const ssize_t n =
      retryOnEintr([&] { return ::read(fdOf(file), buffer, length); });
  if (n < 0) failWithErrno(op);
  return static_cast<std::size_t>(n);
}

std::size_t pageSize() {
  static const std::size_t size =
      static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

char* mapShared(const FileHandle& file, std::int64_t offset,
                std::size_t length) {
  // Not populated: a block is mapped for its matches, which touch few of
  // its pages unless they are dense.
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED,
                         fdOf(file), static_cast<off_t>(offset));
  return address == MAP_FAILED ? nullptr : static_cast<char*>(address);
}

void unmap(char* address, std::size_t length, IoOp op) {
  if (::munmap(address, length) != 0) failWithErrno(op);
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
  if (hole < 0) failWithErrno(op);
  return static_cast<std::int64_t>(hole);
}

void markModified(const FileHandle& file, IoOp op) {
  // Leaving the access time alone needs ownership of the file; setting both
  // times to now needs only the right to write it, which a writer who is not
  // the owner has. So the access time moves too where ownership is lacking.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(fdOf(file), times) == 0) return;
  if ((errno != EPERM && errno != EACCES) ||
      ::futimens(fdOf(file), nullptr) != 0)
    failWithErrno(op);
}

void syncToStorage(const FileHandle& file, IoOp op) {
  // EINVAL: the file is a kind that has no storage to flush to.
  if (retryOnEintr([&] { return ::fdatasync(fdOf(file)); }) != 0 &&
      errno != EINVAL)
    failWithErrno(op);
}

bool isExistingNonDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::string ownExecutablePath(IoOp op) {
  std::string path(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) failWithErrno(op);
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::optional<std::string> firstArgument(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  return std::string(argv[1]);
}

namespace {

// Never released, and kept out of the heap: the report of a failed
// allocation is written through it.
template <int kDescriptor>
const FileHandle& standardStream() {
  alignas(FileHandle) static unsigned char storage[sizeof(FileHandle)];
  static const FileHandle* const handle = new (storage) FileHandle(kDescriptor);
  return *handle;
}

}  // namespace

const FileHandle& standardOutput() { return standardStream<STDOUT_FILENO>(); }

const FileHandle& standardError() { return standardStream<STDERR_FILENO>(); }

void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // A closed one gets the null device read-only, on which every write
    // fails as it should.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened < 0) failWithErrno(IoOp::kStandardStreams);
    if (opened != fd) failIo(IoOp::kStandardStreams, posixError(EBADF));
  }
  // A write into a closed pipe, or past the file size limit, then fails
  // with an error the run reports, instead of killing the process.
  setSignalAction(SIGPIPE, SIG_IGN);
  setSignalAction(SIGXFSZ, SIG_IGN);
  // A fault in a mapped window is caught and reported only if SIGBUS can
  // reach its handler: a parent may have blocked it.
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  ::sigprocmask(SIG_UNBLOCK, &bus, nullptr);
  reportFailedAllocations();
}

std::string_view systemErrorText(int code) { return std::strerror(code); }

void exitProcess(int status) { ::_exit(status); }

void setSignalAction(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace mervane
