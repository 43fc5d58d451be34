#include "harness/leftovers.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/program_run.h"

namespace mervane_test {

namespace fs = std::filesystem;

namespace {

const char kPrefix[] = "mervane-";

// The id of the process that made `name` (mervane-KIND-PID-...), or -1.
pid_t makerOf(const std::string& name) {
  if (name.rfind(kPrefix, 0) != 0) return -1;
  const std::size_t kind_end = name.find('-', sizeof kPrefix - 1);
  if (kind_end == std::string::npos) return -1;
  const std::size_t id_end = name.find('-', kind_end + 1);
  if (id_end == std::string::npos || id_end == kind_end + 1) return -1;
  const std::string id = name.substr(kind_end + 1, id_end - kind_end - 1);
  if (id.find_first_not_of("0123456789") != std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(id));
}

bool hasEnded(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool isUnder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.rfind(folder + "/", 0) == 0;
}

// The mount points of this process's namespace, as /proc shows them.
std::vector<std::string> mountPoints() {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string id, parent, device, root, point;
    if (words >> id >> parent >> device >> root >> point)
      points.push_back(point);
  }
  return points;
}

// Detaches each loop device whose backing file is under `folder`.
void detachLoopsUnder(const std::string& folder) {
  std::error_code none;
  for (const auto& entry : fs::directory_iterator("/sys/block", none)) {
    const std::string name = entry.path().filename();
    if (name.rfind("loop", 0) != 0) continue;
    std::ifstream in(entry.path() / "loop" / "backing_file");
    std::string backing;
    if (!std::getline(in, backing) || !isUnder(backing, folder)) continue;
    const int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::ioctl(fd, LOOP_CLR_FD, 0);
      ::close(fd);
    }
  }
}

void removeLeftoversIn(const std::string& folder) {
  std::error_code none;
  for (const auto& entry : fs::directory_iterator(folder, none)) {
    const std::string name = entry.path().filename();
    const pid_t maker = makerOf(name);
    if (maker <= 0 || !hasEnded(maker)) continue;
    const std::string path = entry.path();
    // Deepest first: a mount inside another.
    std::vector<std::string> points = mountPoints();
    for (auto point = points.rbegin(); point != points.rend(); ++point)
      if (*point == path || isUnder(*point, path))
        ::umount2(point->c_str(), MNT_DETACH);
    detachLoopsUnder(path);
    std::error_code ignored;
    fs::permissions(path, fs::perms::all, ignored);
    fs::remove_all(path, ignored);
  }
}

}  // namespace

std::string nameOfThisProcess(const std::string& folder,
                              const std::string& kind) {
  return folder + "/" + kPrefix + kind + "-" + std::to_string(::getpid()) + "-";
}

void removeLeftoversOfEndedTests() {
  static const bool removed = [] {
    removeLeftoversIn(fs::temp_directory_path());
    removeLeftoversIn("/dev/shm");
    return true;
  }();
  static_cast<void>(removed);
}

bool mountsEndWithThisProcess() {
  // Under wine the program's files are opened by the wineserver, which one
  // run of the tests shares and which stays in the namespace it started
  // in: a mount it cannot see is no file to it. There the mounts are made
  // where it sees them, and go with their ScratchMount, or as leftovers.
  if (systemFacts().windows) return ::geteuid() == 0;
  // Private below the root, so that no mount made here reaches the
  // namespace it was copied from.
  static const bool own =
      ::unshare(CLONE_NEWNS) == 0 &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return own;
}

namespace {

// Attaches `backing` to the loop device open as `fd`, marked to detach at
// its last close: in one call (Linux 5.8 on), else in two.
bool attachSelfDetaching(int fd, int backing) {
  loop_config config{};
  config.fd = static_cast<unsigned>(backing);
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
  if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) return true;
  if (errno != EINVAL && errno != ENOTTY) return false;
  if (::ioctl(fd, LOOP_SET_FD, backing) != 0) return false;
  loop_info64 info{};
  info.lo_flags = LO_FLAGS_AUTOCLEAR;
  if (::ioctl(fd, LOOP_SET_STATUS64, &info) == 0) return true;
  ::ioctl(fd, LOOP_CLR_FD, 0);
  return false;
}

}  // namespace

std::string attachSelfDetachingLoop(const std::string& file, int& fd) {
  fd = -1;
  const int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  // Another process may take the free device first.
  for (int tries = 0; backing >= 0 && control >= 0 && tries < 10; ++tries) {
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    const std::string device = "/dev/loop" + std::to_string(number);
    fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && attachSelfDetaching(fd, backing)) {
      ::close(backing);
      ::close(control);
      return device;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (backing >= 0) ::close(backing);
  if (control >= 0) ::close(control);
  return "";
}

}  // namespace mervane_test
