#include "harness/process_view.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace mervane_test {

namespace {

// What /proc shows of the system call `pid` is blocked in: its number and
// its arguments. Empty while it runs or outside a call.
std::vector<std::uint64_t> blockedCall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::vector<std::uint64_t> numbers;
  for (std::string word; in >> word;) {
    if (word == "running" || word[0] == '-') return {};
    numbers.push_back(std::strtoull(word.c_str(), nullptr, 0));
  }
  return numbers;
}

// `root` and every process below it.
std::set<pid_t> processTree(pid_t root) {
  std::set<pid_t> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream status(entry.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("PPid:", 0) != 0) continue;
        const pid_t pid = std::stoi(name);
        if (tree.count(std::stoi(line.substr(5))) && tree.insert(pid).second)
          grew = true;
      }
    }
  }
  return tree;
}

}  // namespace

bool isAlive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() &&
         stat[name_end + 2] != 'Z' && stat[name_end + 2] != 'X';
}

bool waitUntilBlockedIn(
    pid_t pid,
    const std::function<bool(const std::vector<std::uint64_t>&)>& wanted) {
  for (int waited_ms = 0; waited_ms < 10000 && isAlive(pid); ++waited_ms) {
    const std::vector<std::uint64_t> call = blockedCall(pid);
    if (call.size() >= 4 && wanted(call)) return true;
    ::usleep(1000);
  }
  return false;
}

bool waitUntilTreeInCall(
    pid_t root,
    const std::function<bool(pid_t, const std::vector<std::uint64_t>&)>&
        wanted) {
  for (int waited_ms = 0; waited_ms < 10000; ++waited_ms) {
    for (const pid_t pid : processTree(root)) {
      const std::vector<std::uint64_t> call = blockedCall(pid);
      if (call.size() >= 5 && wanted(pid, call)) return true;
    }
    ::usleep(1000);
  }
  return false;
}

std::string pathOfDescriptor(pid_t pid, std::uint64_t fd) {
  std::error_code gone;
  return std::filesystem::read_symlink(
             "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), gone)
      .string();
}

bool waitUntilTreeInCall(pid_t root, long number) {
  const std::string wanted = std::to_string(number) + " ";
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
    for (const pid_t pid : processTree(root)) {
      const std::filesystem::path tasks =
          "/proc/" + std::to_string(pid) + "/task";
      std::error_code gone;
      for (const auto& task :
           std::filesystem::directory_iterator(tasks, gone)) {
        std::ifstream in(task.path() / "syscall");
        std::string call;
        std::getline(in, call);
        if (call.rfind(wanted, 0) == 0) return true;
      }
    }
    ::usleep(10000);
  }
  return false;
}

bool signalPending(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
        line.find_first_not_of("0\t ", 7) != std::string::npos)
      return true;
  }
  return false;
}

bool mapsShared(pid_t pid, const std::string& path) {
  // address perms offset device inode path; perms end in 's' when shared.
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    const std::size_t perms = line.find(' ') + 1;
    if (line.size() > path.size() && line.compare(perms + 3, 1, "s") == 0 &&
        line.compare(line.size() - path.size(), path.size(), path) == 0)
      return true;
  }
  return false;
}

pid_t processRunning(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string first;
    std::getline(in, first, '\0');
    std::replace(first.begin(), first.end(), '\\', '/');
    if (first.rfind("Z:", 0) == 0 || first.rfind("z:", 0) == 0)
      first.erase(0, 2);
    if (first == path) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

pid_t childOf(pid_t pid) {
  const std::string children = "/proc/" + std::to_string(pid) + "/task/" +
                               std::to_string(pid) + "/children";
  for (int waited_ms = 0; waited_ms < 10000; ++waited_ms) {
    std::ifstream in(children);
    pid_t child = 0;
    if (in >> child) return child;
    ::usleep(1000);
  }
  return -1;
}

PeakMemory peakMemoryOf(pid_t pid) {
  PeakMemory peak;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code no_link;
  const std::filesystem::path own =
      std::filesystem::read_symlink("/proc/self/exe", no_link);
  for (;; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    std::error_code gone;
    const std::filesystem::path exe =
        std::filesystem::read_symlink(proc + "/exe", gone);
    if (gone) return peak;
    if (exe == own) continue;  // not yet replaced by the program
    FILE* f = std::fopen((proc + "/status").c_str(), "r");
    if (f == nullptr) return peak;
    bool running = false;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      long kib = 0;
      // The high-water mark is the new image's own from its start.
      if (std::sscanf(line, "VmHWM: %ld", &kib) == 1)
        peak.resident_kib = std::max(peak.resident_kib, kib);
      if (std::sscanf(line, "RssAnon: %ld", &kib) == 1) {
        running = true;  // an ended process shows no memory lines
        peak.private_kib = std::max(peak.private_kib, kib);
      }
    }
    std::fclose(f);
    if (!running) return peak;
  }
}

}  // namespace mervane_test
