// The run log's folder on POSIX systems (Linux): every folder on the way
// is opened and checked as a descriptor, and the log opened inside the last.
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

LogPlace openLogBesideExecutable(std::string_view folder,
                                 std::string_view name) {
  std::string path = std::string(folder) + std::string(name);
  const std::string folder_path = folder.empty() ? "." : std::string(folder);
  const int fd = ::open(folder_path.c_str(), kFolderFlags);
  if (fd < 0) return failedPlace(std::move(path), errno);
  HeldFolder held(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) return failedPlace(std::move(path), errno);
  // Sticky or not: the log's name there may already be another's.
  if ((info.st_mode & S_IWOTH) != 0)
    return unfitPlace(std::move(path), Unfit::kFolderOpen);
  return held.done(openLogIn(fd, std::move(path), std::string(name)));
}

LogPlace openLogInStateFolder(std::string_view name) {
  // As the XDG base directory rules have it: a relative $XDG_STATE_HOME is
  // ignored, and the state home's own folders are made for the user alone.
  const char* const state_home = std::getenv("XDG_STATE_HOME");
  const char* const home = std::getenv("HOME");
  const std::string in_home =
      "/.local/state/" + std::string(kProgramFolder) + "/" + std::string(name);
  Unfit why = Unfit::kNone;
  std::string path;
  int parent = -1;
  if (state_home != nullptr && state_home[0] == '/') {
    path = std::string(state_home) + "/" + std::string(kProgramFolder) + "/" +
           std::string(name);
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
      openOrMakeFolder(parent, kProgramFolder, kFolderFlags | O_NOFOLLOW, &why);
  if (folder < 0 && why != Unfit::kNone) return unfitPlace(path, why);
  if (folder == -ENOTDIR) {
    struct stat info;
    if (::fstatat(parent, kProgramFolder, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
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

}  // namespace mervane
