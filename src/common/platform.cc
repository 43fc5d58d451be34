#include "common/platform.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mervane {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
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
  const int fd = release();
  // Linux releases the descriptor even when close() fails, so no retry.
  if (::close(fd) != 0 && errno != EINTR) failIo(op, errno);
}

int FileHandle::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

bool folderOfPathExists(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return true;  // the working directory
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  struct stat info;
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

FileHandle openFile(const std::string& path, int flags, IoOp op) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT && !folderOfPathExists(path))
      failIo(op, kErrMissingFolder);
    failIo(op, error);
  }
  return FileHandle(fd);
}

void lockExclusive(const FileHandle& file, IoOp op) {
  int rc;
  do {
    rc = ::flock(file.fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) failIo(op, errno == EWOULDBLOCK ? kErrLockHeld : errno);
}

void truncateToEmpty(const FileHandle& file, IoOp op) {
  int rc;
  do {
    rc = ::ftruncate(file.fd(), 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) failIo(op, errno);
}

std::int64_t fileSize(const FileHandle& file, IoOp op) {
  struct stat info;
  if (::fstat(file.fd(), &info) != 0) failIo(op, errno);
  return static_cast<std::int64_t>(info.st_size);
}

std::size_t readSome(const FileHandle& file, char* buffer, std::size_t length,
                     IoOp op) {
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer, length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) failIo(op, errno);
  }
}

void readExactlyAt(const FileHandle& file, char* buffer, std::size_t length,
                   std::int64_t offset, IoOp op) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(file.fd(), buffer + done, length - done,
                static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failIo(op, errno);
    if (n == 0) failIo(op, kErrShortRead);
    done += static_cast<std::size_t>(n);
  }
}

void writeAll(int fd, const char* data, std::size_t length, IoOp op) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failIo(op, errno);
    if (n == 0) failIo(op, kErrShortWrite);
    done += static_cast<std::size_t>(n);
  }
}

void writeAllAt(const FileHandle& file, const char* data, std::size_t length,
                std::int64_t offset, IoOp op) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pwrite(file.fd(), data + done, length - done,
                 static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failIo(op, errno);
    if (n == 0) failIo(op, kErrShortWrite);
    done += static_cast<std::size_t>(n);
  }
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
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

void reserveStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened < 0) failIo(IoOp::kStandardStreams, errno);
    if (opened != fd) failIo(IoOp::kStandardStreams, EBADF);
  }
}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace mervane
