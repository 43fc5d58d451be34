// The platform layer on POSIX systems (Linux): descriptors, errno, advisory
// locks in place of share modes, and /proc for the executable's own path.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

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

OpenAttempt tryOpenFile(const std::string& path, OpenMode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kReadExisting:
      flags |= O_RDONLY;
      break;
    case OpenMode::kReadWriteExisting:
      flags |= O_RDWR;
      break;
    case OpenMode::kCreateNew:
      // O_EXCL refuses a link too, even one to nothing.
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
  }
  // Only a new file takes the mode.
  const int fd =
      retryOnEintr([&] { return ::open(path.c_str(), flags, 0600); });
  if (fd >= 0) return {FileHandle(fd), {}};
  const int error = errno;
  if (error == ENOENT && !folderOfPathExists(path))
    return {FileHandle(), {Cause::kInvalidFilename, error}};
  return {FileHandle(), posixError(error)};
}

bool refusesThisUser(const IoError& error) {
  // ETXTBSY, also "Access denied", is a running program: not the user's.
  return error.cause == Cause::kAccessDenied &&
         (error.code == EACCES || error.code == EPERM || error.code == EROFS);
}

bool alreadyExists(const IoError& error) {
  return error.cause == Cause::kSystem && error.code == EEXIST;
}

bool heldByAnother(const IoError& error) {
  // Only a lock refused says so: no open waits for another program.
  return error.cause == Cause::kAccessDenied && error.code == EWOULDBLOCK;
}

std::string_view folderOf(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : path.substr(0, slash + 1);
}

std::string_view fileNameOf(std::string_view path) {
  return path.substr(folderOf(path).size());
}

IoError tryLockExclusive(const FileHandle& file) {
  if (retryOnEintr([&] { return ::flock(fdOf(file), LOCK_EX | LOCK_NB); }) == 0)
    return {};
  if (errno == EWOULDBLOCK) return {Cause::kAccessDenied, errno};
  return posixError(errno);
}

bool othersMayWrite(const FileHandle& file, IoOp op) {
  struct stat info;
  if (::fstat(fdOf(file), &info) != 0) failWithErrno(op);
  return (info.st_uid != ::geteuid() && info.st_uid != 0) ||
         (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool isRegularFile(const FileHandle& file, IoOp op) {
  struct stat info;
  if (::fstat(fdOf(file), &info) != 0) failWithErrno(op);
  return S_ISREG(info.st_mode);
}

IoError tryTruncateToEmpty(const FileHandle& file) {
  if (retryOnEintr([&] { return ::ftruncate(fdOf(file), 0); }) != 0)
    return posixError(errno);
  return {};
}

bool othersCanCutAnOpenFile() { return true; }

bool othersCanWriteAnOpenFile() { return true; }

bool trySetLength(const FileHandle& file, std::int64_t length) {
  return retryOnEintr([&] {
           return ::ftruncate(fdOf(file), static_cast<off_t>(length));
         }) == 0;
}

std::int64_t fileSize(const FileHandle& file, IoOp op) {
  // fstat gives 0 for a block device; the end position is right for both.
  const off_t end = ::lseek(fdOf(file), 0, SEEK_END);
  if (end < 0) failWithErrno(op);
  return static_cast<std::int64_t>(end);
}

namespace {

enum class Way { kRead, kWrite };

// Waits until `fd` can move bytes `way`; false when the wait failed. Out of
// line, so that the transfer loop, which runs for every console line, keeps
// a small frame.
[[gnu::noinline]] bool waitUntilReady(int fd, Way way) {
  pollfd ready{fd, static_cast<short>(way == Way::kRead ? POLLIN : POLLOUT), 0};
  return retryOnEintr([&] { return ::poll(&ready, 1, -1); }) >= 0;
}

// The transfer loop of both ways: `step(done)` makes one call for the bytes
// from `done` on and returns what it returned.
template <typename Step>
Transferred transferLoop(int fd, Way way, std::size_t length, Step step) {
  Transferred moved;
  while (moved.bytes < length) {
    const ssize_t n = retryOnEintr([&] { return step(moved.bytes); });
    if (n > 0) {
      moved.bytes += static_cast<std::size_t>(n);
      continue;
    }
    // A non-blocking descriptor whose other end is slow: wait for it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        waitUntilReady(fd, way))
      continue;
    if (n < 0) {
      moved.error = posixError(errno);
    } else {
      moved.error = {way == Way::kRead ? Cause::kReadPastEnd : Cause::kDiskFull,
                     0};
    }
    return moved;
  }
  return moved;
}

off_t positionOf(std::int64_t offset, std::size_t done) {
  return static_cast<off_t>(offset + static_cast<std::int64_t>(done));
}

}  // namespace

// pread and pwrite take the offset: there is no other way to choose.
void forceOffsetCalls(OffsetCalls) {}

Transferred transferRead(const FileHandle& file, char* buffer,
                         std::size_t length, std::int64_t offset) {
  const int fd = fdOf(file);
  return transferLoop(fd, Way::kRead, length, [&](std::size_t done) {
    return offset == kNoOffset ? ::read(fd, buffer + done, length - done)
                               : ::pread(fd, buffer + done, length - done,
                                         positionOf(offset, done));
  });
}

Transferred transferWrite(const FileHandle& file, const char* data,
                          std::size_t length, std::int64_t offset) {
  const int fd = fdOf(file);
  return transferLoop(fd, Way::kWrite, length, [&](std::size_t done) {
    return offset == kNoOffset ? ::write(fd, data + done, length - done)
                               : ::pwrite(fd, data + done, length - done,
                                          positionOf(offset, done));
  });
}

std::size_t readSome(const FileHandle& file, char* buffer, std::size_t length,
                     IoOp op) {
  const ssize_t n =
      retryOnEintr([&] { return ::read(fdOf(file), buffer, length); });
  if (n < 0) failWithErrno(op);
  return static_cast<std::size_t>(n);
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

void syncFolderOf(const std::string& path, IoOp op) {
  const std::string_view folder = folderOf(path);
  const std::string name = folder.empty() ? "." : std::string(folder);
  const int fd = retryOnEintr(
      [&] { return ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) failWithErrno(op);
  FileHandle handle(fd);
  // EINVAL: a file system that keeps no folder to flush.
  if (retryOnEintr([&] { return ::fsync(fd); }) != 0 && errno != EINVAL)
    failWithErrno(op);
  handle.close(op);
}

bool isExistingNonDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

OwnExecutable ownExecutable(IoOp op) {
  std::string path(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) failWithErrno(op);
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  // What the kernel adds to the name of a file that is gone; a memfd is
  // named "/memfd:NAME", and is always gone from the file system.
  constexpr std::string_view kDeleted = " (deleted)";
  constexpr std::string_view kMemfd = "/memfd:";
  if (!path.ends_with(kDeleted)) return {std::move(path), true};
  path.resize(path.size() - kDeleted.size());
  if (!path.starts_with(kMemfd)) return {std::move(path), true};
  return {path.substr(kMemfd.size()), false};
}

bool isSameFile(const FileHandle& file, const std::string& path, IoOp op) {
  struct stat named;
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG ||
        errno == ELOOP || errno == EACCES)
      return false;
    failWithErrno(op);
  }
  struct stat open_file;
  if (::fstat(fdOf(file), &open_file) != 0) failWithErrno(op);
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

std::vector<std::string> commandArguments(int argc, char** argv) {
  if (argc < 2) return {};
  return {argv + 1, argv + argc};
}

bool isTerminal(StandardStream stream) {
  return ::isatty(static_cast<int>(standardNative(stream))) == 1;
}

FileHandle::Native standardNative(StandardStream stream) {
  return stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
}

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
