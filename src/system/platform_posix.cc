// The platform layer on POSIX systems (Linux): descriptors, errno, advisory
// locks in place of share modes, and /proc for the executable's own path.
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

OpenAttempt tryOpenFile(const std::string& path, OpenMode mode) {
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
    case OpenMode::kCreateNew:
      // O_EXCL refuses a link too, even one to nothing.
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
  }
  const mode_t permissions = mode == OpenMode::kCreateNew ? 0600 : 0666;
  const int fd =
      retryOnEintr([&] { return ::open(path.c_str(), flags, permissions); });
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

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// What the report says of a place refused as unfit.
constexpr IoError kRefused = {Cause::kAccessDenied, EACCES};

LogPlace unfitPlace(std::string path, Unfit why, IoError error = kRefused) {
  return {FileHandle(), std::move(path), error, why};
}

LogPlace failedPlace(std::string path, int error) {
  return {FileHandle(), std::move(path), posixError(error), Unfit::kNone};
}

// A folder held open while the log is placed in it. A failing close is
// checked where the placing would otherwise succeed: `done` closes it.
class HeldFolder {
 public:
  explicit HeldFolder(int fd) : fd_(fd) {}
  ~HeldFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  LogPlace done(LogPlace place) {
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR && !place.error)
      return failedPlace(std::move(place.path), errno);
    return place;
  }

 private:
  int fd_;
};

// The null device's numbers are fixed on Linux: 1, 3.
bool isNullDevice(const struct stat& info) {
  return S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3);
}

// Why a file of this kind may not take the run log, or kNone. A folder is
// left to the open, which refuses it.
Unfit unfitKind(const struct stat& info) {
  if (S_ISFIFO(info.st_mode)) return Unfit::kFifo;
  if (S_ISSOCK(info.st_mode)) return Unfit::kSocket;
  if (isNullDevice(info)) return Unfit::kNone;
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return Unfit::kDevice;
  return Unfit::kNone;
}

// Opens the log `name` (whose full path is `path`) in the open `folder`,
// created if missing. A link there is followed: in a folder of the run's
// own, only the user can have made it, and one to the null device turns the
// log off. A FIFO, socket or device is refused before anything is written,
// and never waited on: the open does not block, and the file it opened is
// checked, whatever the name held before.
LogPlace openLogIn(int folder, std::string path, const std::string& name) {
  struct stat info;
  if (::fstatat(folder, name.c_str(), &info, 0) != 0) {
    if (errno != ENOENT) return failedPlace(std::move(path), errno);
  } else if (const Unfit why = unfitKind(info); why != Unfit::kNone) {
    return unfitPlace(std::move(path), why);
  }
  const int fd = retryOnEintr([&] {
    return ::openat(folder, name.c_str(),
                    O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0666);
  });
  if (fd < 0) return failedPlace(std::move(path), errno);
  FileHandle file(fd);
  if (::fstat(fd, &info) != 0) return failedPlace(std::move(path), errno);
  if (const Unfit why = unfitKind(info); why != Unfit::kNone)
    return unfitPlace(std::move(path), why);
  // From here on the log is written as any file is.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return failedPlace(std::move(path), errno);
  return {
      std::move(file), std::move(path), {}, Unfit::kNone, isNullDevice(info)};
}

// The folder `name` in `parent`, opened with `flags`; where it is missing,
// made for this user alone, but only in a folder of this user's or of the
// system's (root's): one made in another user's folder would be left
// there, where its owner could not remove it. A negative result is an
// errno value, or -1 with `*why` set.
int openOrMakeFolder(int parent, const char* name, int flags, Unfit* why) {
  for (;;) {
    const int fd = ::openat(parent, name, flags);
    if (fd >= 0 || errno != ENOENT) return fd >= 0 ? fd : -errno;
    struct stat info;
    if (::fstat(parent, &info) != 0) return -errno;
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
      *why = Unfit::kFolderNotOwn;
      return -1;
    }
    // Made meanwhile by another run: then it is opened as it stands.
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -errno;
  }
}

// Opens the folders of `relative` from `start` (which it takes), made
// where missing; links on the way are followed.
int openFolderPath(int start, const std::string& relative, Unfit* why) {
  int folder = start;
  for (std::size_t at = 0; folder >= 0 && at < relative.size();) {
    std::size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    const std::string name = relative.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    const int next = openOrMakeFolder(folder, name.c_str(), kFolderFlags, why);
    if (::close(folder) != 0 && errno != EINTR) {
      const int error = errno;
      if (next >= 0) ::close(next);
      return -error;
    }
    folder = next;
  }
  return folder;
}

// Opens the folder `path`, a full path, made where missing from the
// deepest folder of it that is there. That one is opened by its full path,
// as any name the user gives is.
int openFolderMadeWhereMissing(const std::string& path, Unfit* why) {
  std::size_t end = path.find_last_not_of('/') + 1;
  for (;;) {
    const std::string there = end == 0 ? "/" : path.substr(0, end);
    const int fd = ::open(there.c_str(), kFolderFlags);
    if (fd >= 0) return openFolderPath(fd, path.substr(end), why);
    if (errno != ENOENT || end == 0) return -errno;
    end = path.rfind('/', end - 1);
  }
}

}  // namespace

LogPlace openLogBesideExecutable(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder_path = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                               : path.substr(0, slash);
  const int folder = ::open(folder_path.c_str(), kFolderFlags);
  if (folder < 0) return failedPlace(path, errno);
  HeldFolder held(folder);
  struct stat info;
  if (::fstat(folder, &info) != 0) return failedPlace(path, errno);
  // Sticky or not: the log's name there may already be another's.
  if ((info.st_mode & S_IWOTH) != 0)
    return unfitPlace(path, Unfit::kFolderOpen);
  return held.done(openLogIn(folder, path, path.substr(slash + 1)));
}

LogPlace openLogInStateFolder(std::string_view name) {
  // As the XDG base directory rules have it: a relative $XDG_STATE_HOME is
  // ignored, and the state home's own folders are made for the user alone.
  const char* const state_home = std::getenv("XDG_STATE_HOME");
  const char* const home = std::getenv("HOME");
  const std::string in_home = "/.local/state/mervane/" + std::string(name);
  Unfit why = Unfit::kNone;
  std::string path;
  int parent = -1;
  if (state_home != nullptr && state_home[0] == '/') {
    path = std::string(state_home) + "/mervane/" + std::string(name);
    parent = openFolderMadeWhereMissing(state_home, &why);
  } else if (home == nullptr) {
    return unfitPlace("$HOME" + in_home, Unfit::kHomeUnset,
                      {Cause::kInvalidFilename, ENOENT});
  } else if (home[0] != '/') {
    return unfitPlace(home + in_home, Unfit::kHomeRelative,
                      {Cause::kInvalidFilename, ENOENT});
  } else {
    // The home itself is never made: a missing one is no place for state.
    // Nor is one of another user's, even to root.
    path = home + in_home;
    const int home_folder = ::open(home, kFolderFlags);
    if (home_folder < 0 && (errno == ENOENT || errno == ENOTDIR))
      return unfitPlace(path, Unfit::kHomeMissing, posixError(errno));
    if (home_folder < 0) return failedPlace(path, errno);
    struct stat info;
    if (::fstat(home_folder, &info) != 0) {
      const int error = errno;
      ::close(home_folder);
      return failedPlace(path, error);
    }
    if (info.st_uid != ::geteuid()) {
      ::close(home_folder);
      return unfitPlace(path, Unfit::kHomeNotOwn);
    }
    parent = openFolderPath(home_folder, ".local/state", &why);
  }
  if (parent < 0)
    return why != Unfit::kNone ? unfitPlace(path, why)
                               : failedPlace(path, -parent);
  HeldFolder held_parent(parent);
  // The program's own folder is checked as opened, never by its name, so
  // that nothing can be put in its place between the check and the use.
  const int folder =
      openOrMakeFolder(parent, "mervane", kFolderFlags | O_NOFOLLOW, &why);
  if (folder < 0 && why != Unfit::kNone) return unfitPlace(path, why);
  if (folder == -ENOTDIR) {
    struct stat info;
    if (::fstatat(parent, "mervane", &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode))
      return unfitPlace(path, Unfit::kFolderLink);
  }
  if (folder < 0) return failedPlace(path, -folder);
  HeldFolder held(folder);
  struct stat info;
  if (::fstat(folder, &info) != 0) return failedPlace(path, errno);
  if (info.st_uid != ::geteuid()) return unfitPlace(path, Unfit::kFolderNotOwn);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return unfitPlace(path, Unfit::kFolderOpen);
  return held_parent.done(
      held.done(openLogIn(folder, path, std::string(name))));
}

std::string_view fileNameOf(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

IoError tryLockExclusive(const FileHandle& file) {
  if (retryOnEintr([&] { return ::flock(fdOf(file), LOCK_EX | LOCK_NB); }) == 0)
    return {};
  if (errno == EWOULDBLOCK) return {Cause::kAccessDenied, errno};
  return posixError(errno);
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

void unmap(char* address, std::size_t length, IoOp op) {
  if (::munmap(address, length) != 0) failWithErrno(op);
}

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
