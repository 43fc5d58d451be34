#include "support/process_view.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
    // Base 0 takes the decimal call number and the 0x arguments alike. The stack pointer and
    // program counter that end the line are stored too.
    numbers.push_back(std::strtoull(word.c_str(), nullptr, 0));
  }
  return numbers;
}

}  // namespace

bool isAlive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The name in parentheses may itself hold spaces or ')', so the last ')' counts. The state
  // letter is two characters on: S in "7 (a) b) S 1".
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() &&
         stat[name_end + 2] != 'Z' && stat[name_end + 2] != 'X';
}

bool waitUntilBlockedIn(
    pid_t pid,
    const std::function<bool(const std::vector<std::uint64_t>&)>& wanted) {
  for (int waited_ms = 0; waited_ms < 10000 && isAlive(pid); ++waited_ms) {
    const std::vector<std::uint64_t> call = blockedCall(pid);
    // Four entries let `wanted` read call[0] to call[3] with no size check; an empty vector means
    // not blocked in a call.
    if (call.size() >= 4 && wanted(call)) return true;
    ::usleep(1000);
  }
  return false;
}

bool signalPending(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The masks are hexadecimal digits after a seven-character label: any digit but 0 is a pending
    // signal, for the thread (SigPnd) or the whole process (ShdPnd).
    if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
        line.find_first_not_of("0\t ", 7) != std::string::npos)
      return true;
  }
  return false;
}

pid_t childOf(pid_t pid) {
  const std::string children = "/proc/" + std::to_string(pid) + "/task/" +
                               std::to_string(pid) + "/children";
  for (int waited_ms = 0; waited_ms < 10000; ++waited_ms) {
    // Opened anew on each round, to see children started since.
    std::ifstream in(children);
    pid_t child = 0;
    if (in >> child) return child;
    ::usleep(1000);
  }
  return -1;
}

long peakPrivateKib(pid_t pid) {
  long peak = 0;
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    FILE* f = std::fopen(status.c_str(), "r");
    if (f == nullptr) return peak;
    bool running = false;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      long kib = 0;
      if (std::sscanf(line, "RssAnon: %ld", &kib) == 1) {
        running = true;  // an ended process shows no memory lines
        peak = std::max(peak, kib);
      }
    }
    std::fclose(f);
    if (!running) return peak;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace mervane_test
