/*
 * Wraps POSIX calls so that a failure normally goes to failIo() with the caller's IoOp and the
 * errno. transferAll(), mapShared() and isExistingNonDirectory() hand their outcome back instead.
 * failIo() prints its report through transferAll(), so that loop must not call failIo() itself, or
 * a failing standard output would recurse. Open descriptors travel as FileHandle objects, which
 * close them unchecked unless close() or release() came first. reserveStandardStreams() has to run
 * before files are opened to have its effect.
 */
#include "common/platform.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervane {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then store its dead number
  // again.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

void FileHandle::close(IoOp op) {
  // The handle is emptied before the call, so the destructor cannot close the same number again
  // after another open has reused it.
  const int fd = release();
  // Linux releases the descriptor even when close() fails, so no retry.
  if (::close(fd) != 0 && errno != EINTR) failIo(op, errno);
}

int FileHandle::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Transferred transferAll(int fd, Transfer way, char* data, std::size_t length,
                        std::int64_t offset) {
  Transferred moved;
  // A zero length makes no system call and returns without error. For 10 bytes at offset 100, a
  // first read of 4 leaves 6 to move, to data + 4 from offset 104.
  while (moved.bytes < length) {
    char* const at = data + moved.bytes;
    const std::size_t rest = length - moved.bytes;
    // With kNoOffset this value means nothing and goes unused.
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
      // The wait has no time limit. An error or hang-up on the descriptor also ends it, and the
      // repeated transfer then reports the real cause.
      if (retryOnEintr([&] { return ::poll(&ready, 1, -1); }) >= 0) continue;
    }
    if (n < 0) {
      // When poll() was what failed, this is the errno of poll(), not the earlier EAGAIN.
      moved.error = errno;
    } else {
      moved.error = way == Transfer::kRead ? kErrShortRead : kErrShortWrite;
    }
    return moved;
  }
  return moved;
}

namespace {

bool folderOfPathExists(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return true;  // the working directory
  // For "/file" the part before the slash is empty, which stat() would reject, so the root is
  // named outright. "a/b/c" gives "a/b".
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  struct stat info;
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

FileHandle openFile(const std::string& path, int flags, IoOp op) {
  // The mode counts only when `flags` create the file, and the umask still reduces it.
  const int fd = retryOnEintr(
      [&] { return ::open(path.c_str(), flags | O_CLOEXEC, 0666); });
  if (fd < 0) {
    // Saved first because the stat() in folderOfPathExists() may overwrite errno.
    const int error = errno;
    if (error == ENOENT && !folderOfPathExists(path))
      failIo(op, kErrMissingFolder);
    failIo(op, error);
  }
  return FileHandle(fd);
}

void lockExclusive(const FileHandle& file, IoOp op) {
  // LOCK_NB reports a conflicting lock as EWOULDBLOCK. The lock belongs to the open file, so it
  // lasts until its last descriptor is closed or it is unlocked.
  if (retryOnEintr([&] { return ::flock(file.fd(), LOCK_EX | LOCK_NB); }) != 0)
    failIo(op, errno == EWOULDBLOCK ? kErrLockHeld : errno);
}

void truncateToEmpty(const FileHandle& file, IoOp op) {
  if (retryOnEintr([&] { return ::ftruncate(file.fd(), 0); }) != 0)
    failIo(op, errno);
}

// Leaves the descriptor positioned at the end, so a readSome() straight after it finds no more
// data. readExactlyAt() passes its own offset and is not affected.
std::int64_t fileSize(const FileHandle& file, IoOp op) {
  // fstat gives 0 for a block device; the end position is right for both.
  const off_t end = ::lseek(file.fd(), 0, SEEK_END);
  if (end < 0) failIo(op, errno);
  return static_cast<std::int64_t>(end);
}

std::size_t readSome(const FileHandle& file, char* buffer, std::size_t length,
                     IoOp op) {
  const ssize_t n =
      retryOnEintr([&] { return ::read(file.fd(), buffer, length); });
  if (n < 0) failIo(op, errno);
  return static_cast<std::size_t>(n);
}

void readExactlyAt(const FileHandle& file, char* buffer, std::size_t length,
                   std::int64_t offset, IoOp op) {
  const Transferred moved =
      transferAll(file.fd(), Transfer::kRead, buffer, length, offset);
  if (moved.error != 0) failIo(op, moved.error);
}

void writeAll(int fd, const char* data, std::size_t length, IoOp op) {
  const Transferred moved = transferAll(
      fd, Transfer::kWrite, const_cast<char*>(data), length, kNoOffset);
  if (moved.error != 0) failIo(op, moved.error);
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
                         file.fd(), static_cast<off_t>(offset));
  // mmap() signals failure with MAP_FAILED, which is not a null pointer.
  return address == MAP_FAILED ? nullptr : static_cast<char*>(address);
}

void unmap(char* address, std::size_t length, IoOp op) {
  if (::munmap(address, length) != 0) failIo(op, errno);
}

void markModified(const FileHandle& file, IoOp op) {
  // The first entry is the access time, left as it is; the second is the modification time.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(file.fd(), times) != 0) failIo(op, errno);
}

bool isExistingNonDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::string ownExecutablePath(IoOp op) {
  std::string path(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) failIo(op, errno);
    // readlink() cuts a long path without an error and adds no NUL. A result that fills the buffer
    // may therefore be cut, and is read again into one twice the size.
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

void reserveStandardStreams() {
  // Goes upwards because open() takes the lowest free number: with 0 in use and 1 closed, it
  // returns 1. The descriptors opened here stay open on purpose.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened < 0) failIo(IoOp::kStandardStreams, errno);
    if (opened != fd) failIo(IoOp::kStandardStreams, EBADF);
  }
}

void setSignalAction(int signal_number, void (*handler)(int)) {
  // Zero flags leave out SA_RESTART, so a handler set here makes a blocking call return EINTR,
  // which brings retryOnEintr() to its stop check.
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

void ignoreBrokenPipe() { setSignalAction(SIGPIPE, SIG_IGN); }

}  // namespace mervane
