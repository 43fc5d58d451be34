// The run log's folder on POSIX systems (Linux): every folder on the way
// is opened and checked as a descriptor, links on the way are followed by
// hand, and the log is opened inside the last folder without following a
// link.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "system/log_folder.h"
#include "system/posix.h"

namespace mervane {

namespace {

// The program's own folder in the state home.
constexpr char kProgramFolder[] = "mervane";

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;

// What the report says of a place refused as unfit.
constexpr IoError kRefused = {Cause::kAccessDenied, EACCES};

LogPlace unfitPlace(std::string path, Unfit why, IoError error = kRefused) {
  return {FileHandle(), std::move(path), error, why};
}

LogPlace failedPlace(std::string path, int error) {
  return {FileHandle(), std::move(path), posixError(error), Unfit::kNone};
}

// Whether a folder or a link owned by `uid` is one the run may trust: its
// own, or the system's.
bool trusted(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// A path as the system names it: no doubled separator, none at the end.
std::string tidyPath(std::string_view path) {
  std::string tidy;
  for (const char c : path)
    if (c != '/' || tidy.empty() || tidy.back() != '/') tidy += c;
  while (tidy.size() > 1 && tidy.back() == '/') tidy.pop_back();
  return tidy;
}

// Makes whatever follows with no bits for group and others, whatever the
// umask says: the run's folders and log are its user's alone.
class PrivateMask {
 public:
  PrivateMask() : saved_(::umask(077)) {}
  ~PrivateMask() { ::umask(saved_); }
  PrivateMask(const PrivateMask&) = delete;
  PrivateMask& operator=(const PrivateMask&) = delete;

 private:
  mode_t saved_;
};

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

}  // namespace

LogPlace openLogOff(std::string path) {
  const int fd = retryOnEintr(
      [] { return ::open("/dev/null", O_WRONLY | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return failedPlace(std::move(path), errno);
  FileHandle file(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) return failedPlace(std::move(path), errno);
  if (!isNullDevice(info)) return unfitPlace(std::move(path), Unfit::kDevice);
  return {std::move(file), std::move(path), {}, Unfit::kNone, true};
}

namespace {

// What a link in the log's place leads to. Only one to the null device is
// taken, as the log turned off, and the null device is then opened by its
// own name: what the link names is never opened for writing. A link to
// anything else is refused, named for what it leads to where that is no
// file.
LogPlace linkInTheLogsPlace(int folder, std::string path,
                            const std::string& name) {
  struct stat info;
  if (::fstatat(folder, name.c_str(), &info, 0) != 0)
    return unfitPlace(std::move(path), Unfit::kLink);
  if (isNullDevice(info)) return openLogOff(std::move(path));
  const Unfit kind = unfitKind(info);
  return unfitPlace(std::move(path),
                    kind == Unfit::kNone ? Unfit::kLink : kind);
}

// The lock that a reader holds on the log opened as `fd`, if any: runs take
// write locks alone, so a read lock is no run's, and no run can hold the
// log while it stands. A negative result is an errno value.
int readerHoldsIt(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return -errno;
  return lock.l_type == F_RDLCK ? 1 : 0;
}

// Puts a new, empty log of the run's own in the place of `name`, which a
// reader holds: the reader keeps the file it opened, which no run writes
// again. The new one is made under a name of this process's and renamed
// over the old one, so that the log's name never names nothing.
int replaceHeldLog(int folder, const std::string& name) {
  const std::string fresh =
      "." + name + "." + std::to_string(::getpid()) + ".new";
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 2; ++tries) {
    const PrivateMask mask;
    fd = retryOnEintr([&] {
      return ::openat(
          folder, fresh.c_str(),
          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
          0600);
    });
    // One left by an ended run of the same process number.
    if (fd < 0 && errno == EEXIST) ::unlinkat(folder, fresh.c_str(), 0);
  }
  if (fd < 0) return -errno;
  if (::renameat(folder, fresh.c_str(), folder, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder, fresh.c_str(), 0);
    ::close(fd);
    return -error;
  }
  return fd;
}

// Opens the log `name` (whose full path is `path`) in the open `folder`, a
// folder of the run's own, created if missing for the user alone and not
// emptied. The name is never followed as a link (see linkInTheLogsPlace).
// A FIFO, socket or device is refused before anything is written, and never
// waited on: the open does not block, and the file it opened is checked,
// whatever the name held before. A file with other names (hard links), or
// of another user's, is refused too; a log of the run's own that others
// may read is made the user's alone.
LogPlace openLogIn(int folder, std::string path, const std::string& name) {
  struct stat info;
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return failedPlace(std::move(path), errno);
  } else if (const Unfit why = unfitKind(info); why != Unfit::kNone) {
    return unfitPlace(std::move(path), why);
  }
  int fd;
  {
    const PrivateMask mask;
    fd = retryOnEintr([&] {
      return ::openat(
          folder, name.c_str(),
          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
          0600);
    });
  }
  // A link: the open alone tells, so that none can come between.
  if (fd < 0 && errno == ELOOP)
    return linkInTheLogsPlace(folder, std::move(path), name);
  if (fd < 0) return failedPlace(std::move(path), errno);
  FileHandle file(fd);
  if (::fstat(fd, &info) != 0) return failedPlace(std::move(path), errno);
  if (const Unfit why = unfitKind(info); why != Unfit::kNone)
    return unfitPlace(std::move(path), why);
  const bool null_device = isNullDevice(info);
  if (!null_device) {
    if (!S_ISREG(info.st_mode))
      return unfitPlace(std::move(path), Unfit::kDevice);
    if (info.st_uid != ::geteuid())
      return unfitPlace(std::move(path), Unfit::kNotOwn);
    if (info.st_nlink > 1) return unfitPlace(std::move(path), Unfit::kHardLink);
    if ((info.st_mode & 07177) != 0 && ::fchmod(fd, 0600) != 0)
      return failedPlace(std::move(path), errno);
    const int held = readerHoldsIt(fd);
    if (held < 0) return failedPlace(std::move(path), -held);
    if (held > 0) {
      const int fresh = replaceHeldLog(folder, name);
      if (fresh < 0) return failedPlace(std::move(path), -fresh);
      file = FileHandle(fresh);
      fd = fresh;
    }
  }
  // From here on the log is written as any file is.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return failedPlace(std::move(path), errno);
  return {std::move(file), std::move(path), {}, Unfit::kNone, null_device};
}

// The root folder on the way, which is never opened as "/": its entries are
// named by full paths instead, as the rest of the system names them (an
// emulator that keeps a guest's own root elsewhere, qemu's -L, maps "/"
// itself there, but no path that is not there too).
constexpr int kRoot = AT_FDCWD;

// A name in `folder` as the *at calls take it.
std::string entryOf(int folder, const std::string& name) {
  return folder == kRoot ? "/" + name : name;
}

void closeFolder(int folder) {
  if (folder != kRoot) ::close(folder);
}

// Closes `folder` and takes `next` in its place; a failed close is an errno
// value, negative, with `next` closed too.
int stepInto(int folder, int next) {
  if (folder != kRoot && ::close(folder) != 0 && errno != EINTR) {
    const int error = errno;
    if (next >= 0) ::close(next);
    return -error;
  }
  return next;
}

// Opens the folders of `path` from `start` (which it takes; kRoot for the
// root, where a full path starts instead), as the kernel would resolve
// them, but following a link only where it is the run's own or root's:
// another's could lead the run into any folder. With `make`, a folder
// missing on the way is made for this user alone, but only in a folder of
// this user's or of the system's: one made in another user's folder would
// be left there, where its owner could not remove it. No folder is made
// through a link. `links` counts the links followed so far. A negative
// result is an errno value, or -1 with `*why` set; kRoot is never one.
int openFolders(int start, std::string_view path, bool make, int* links,
                Unfit* why) {
  int folder = start;
  if (!path.empty() && path[0] == '/') {
    folder = stepInto(folder, kRoot);
    if (folder < 0 && folder != kRoot) return folder;
  }
  for (std::size_t at = 0; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string name(path.substr(at, end - at));
    at = end + 1;
    if (name.empty() || name == ".") continue;
    const std::string entry = entryOf(folder, name);
    int next = ::openat(folder, entry.c_str(), kFolderFlags | O_NOFOLLOW);
    int error = next >= 0 ? 0 : errno;
    struct stat info;
    if (error == ENOENT && make) {
      if (folder == kRoot ? ::stat("/", &info) != 0
                          : ::fstat(folder, &info) != 0) {
        error = errno;
      } else if (!trusted(info.st_uid)) {
        closeFolder(folder);
        *why = Unfit::kFolderNotOwn;
        return -1;
      } else {
        const PrivateMask mask;
        // Made meanwhile by another run: then it is opened as it stands.
        if (::mkdirat(folder, entry.c_str(), 0700) != 0 && errno != EEXIST) {
          error = errno;
        } else {
          next = ::openat(folder, entry.c_str(), kFolderFlags | O_NOFOLLOW);
          error = next >= 0 ? 0 : errno;
        }
      }
    }
    if ((error == ELOOP || error == ENOTDIR) &&
        ::fstatat(folder, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      if (!trusted(info.st_uid)) {
        closeFolder(folder);
        *why = Unfit::kLinkNotOwn;
        return -1;
      }
      if (++*links > kMostLinks) {
        closeFolder(folder);
        return -ELOOP;
      }
      std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
      const ssize_t n =
          ::readlinkat(folder, entry.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        error = n < 0 ? errno : ELOOP;  // changed while it was read
      } else {
        target.resize(static_cast<std::size_t>(n));
        const int from =
            folder == kRoot ? kRoot : ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (from < 0 && from != kRoot) {
          error = errno;
        } else {
          next = openFolders(from, target, false, links, why);
          if (next < 0) {
            closeFolder(folder);
            return next;
          }
          error = 0;
        }
      }
    }
    if (error != 0) {
      closeFolder(folder);
      return -error;
    }
    folder = stepInto(folder, next);
    if (folder < 0) return folder;
  }
  // The root itself, named by no entry of it.
  if (folder == kRoot) {
    const int root = ::open("/", kFolderFlags);
    return root >= 0 ? root : -errno;
  }
  return folder;
}

// The same for a full path.
int openFullPath(std::string_view path, bool make, Unfit* why) {
  int links = 0;
  return openFolders(kRoot, path, make, &links, why);
}

bool hasStepBack(std::string_view path) {
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

LogPlace openLogBesideExecutable(std::string_view folder,
                                 std::string_view name) {
  std::string path = std::string(folder) + std::string(name);
  const std::string folder_path = folder.empty() ? "." : std::string(folder);
  const int fd = ::open(folder_path.c_str(), kFolderFlags);
  if (fd < 0) return failedPlace(std::move(path), errno);
  HeldFolder held(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) return failedPlace(std::move(path), errno);
  // The run's own or the system's, and no one else may put a file in it:
  // sticky or not, the log's name there may already be another's.
  if (!trusted(info.st_uid))
    return unfitPlace(std::move(path), Unfit::kFolderNotOwn);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return unfitPlace(std::move(path), Unfit::kFolderOpen);
  return held.done(openLogIn(fd, std::move(path), std::string(name)));
}

namespace {

// openLogInStateFolder() for `state_home` and `home`, the variables' values
// or null.
LogPlace openLogInStateHome(const char* state_home, const char* home,
                            std::string_view name) {
  // Appended piece by piece: g++ 12 at -O3 takes a chain of + here for an
  // overlapping copy (-Wrestrict).
  std::string in_state_home = "/";
  in_state_home.append(kProgramFolder).append("/").append(name);
  const std::string in_home = "/.local/state" + in_state_home;
  Unfit why = Unfit::kNone;
  std::string path;
  int parent = -1;
  if (state_home != nullptr && state_home[0] == '/') {
    path = tidyPath(state_home + in_state_home);
    if (hasStepBack(state_home))
      return unfitPlace(path, Unfit::kStateHomeStepBack);
    parent = openFullPath(state_home, true, &why);
  } else if (home == nullptr || home[0] == '\0') {
    return unfitPlace("$HOME" + in_home,
                      home == nullptr ? Unfit::kHomeUnset : Unfit::kHomeEmpty,
                      {Cause::kInvalidFilename, ENOENT});
  } else if (home[0] != '/') {
    return unfitPlace(tidyPath(home + in_home), Unfit::kHomeRelative,
                      {Cause::kInvalidFilename, ENOENT});
  } else {
    // The home itself is never made: a missing one is no place for state.
    // Nor is one of another user's, even to root.
    path = tidyPath(home + in_home);
    const int home_folder = openFullPath(home, false, &why);
    if (home_folder == -ENOENT || home_folder == -ENOTDIR)
      return unfitPlace(
          path,
          home_folder == -ENOENT ? Unfit::kHomeMissing : Unfit::kHomeNotFolder,
          posixError(-home_folder));
    if (home_folder < 0 && why != Unfit::kNone) return unfitPlace(path, why);
    if (home_folder < 0) return failedPlace(path, -home_folder);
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
    int links = 0;
    parent = openFolders(home_folder, ".local/state", true, &links, &why);
  }
  if (parent < 0)
    return why != Unfit::kNone ? unfitPlace(path, why)
                               : failedPlace(path, -parent);
  HeldFolder held_parent(parent);
  // The program's own folder is checked as opened, never by its name, so
  // that nothing can be put in its place between the check and the use;
  // no link is taken for it, whoever made it.
  int folder;
  {
    const PrivateMask mask;
    folder = ::openat(parent, kProgramFolder, kFolderFlags | O_NOFOLLOW);
    if (folder < 0 && errno == ENOENT) {
      struct stat info;
      if (::fstat(parent, &info) != 0) return failedPlace(path, errno);
      if (!trusted(info.st_uid)) return unfitPlace(path, Unfit::kFolderNotOwn);
      if (::mkdirat(parent, kProgramFolder, 0700) != 0 && errno != EEXIST)
        return failedPlace(path, errno);
      folder = ::openat(parent, kProgramFolder, kFolderFlags | O_NOFOLLOW);
    }
  }
  if (folder < 0 && (errno == ELOOP || errno == ENOTDIR)) {
    struct stat info;
    if (::fstatat(parent, kProgramFolder, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode))
      return unfitPlace(path, Unfit::kFolderLink);
    errno = ENOTDIR;
  }
  if (folder < 0) return failedPlace(path, errno);
  HeldFolder held(folder);
  struct stat info;
  if (::fstat(folder, &info) != 0) return failedPlace(path, errno);
  if (info.st_uid != ::geteuid()) return unfitPlace(path, Unfit::kFolderNotOwn);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return unfitPlace(path, Unfit::kFolderOpen);
  return held_parent.done(
      held.done(openLogIn(folder, path, std::string(name))));
}

}  // namespace

LogPlace openLogInStateFolder(std::string_view name) {
  // As the XDG base directory rules have it: a relative $XDG_STATE_HOME is
  // ignored, and the state home's own folders are made for the user alone.
  const char* const state_home = std::getenv("XDG_STATE_HOME");
  LogPlace place = openLogInStateHome(state_home, std::getenv("HOME"), name);
  place.state_home_relative =
      state_home != nullptr && state_home[0] != '\0' && state_home[0] != '/';
  return place;
}

IoError tryLockRunLog(const FileHandle& log) {
  // An open file description's write lock: it needs a descriptor open for
  // writing, which a reader of the log has not, and it is the log's own
  // whoever else locks the file in another way.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (retryOnEintr([&] {
        return ::fcntl(static_cast<int>(log.native()), F_OFD_SETLK, &lock);
      }) == 0)
    return {};
  if (errno == EAGAIN || errno == EACCES)
    return {Cause::kAccessDenied, EWOULDBLOCK};
  return posixError(errno);
}

}  // namespace mervane
