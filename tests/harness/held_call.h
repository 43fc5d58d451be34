// Test support: a run held in one system call by strace, so that a test
// acts at a known point of it (cuts the target, removes a folder, sends a
// signal) while the program waits there. Linux only; a test first skips
// where whyStraceCannotSeeTheProgram() gives a reason.
#ifndef MERVANE_TESTS_HARNESS_HELD_CALL_H_
#define MERVANE_TESTS_HARNESS_HELD_CALL_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness/program_run.h"

namespace mervane_test {

// Each `call` the program makes on `path`, held for `hold_us`
// microseconds.
struct CallHold {
  std::string call;  // as strace names it: "pwrite64"
  // As the program names the file: strace matches words; a file that does
  // not exist yet may not match. "" for every file.
  std::string path;
  int hold_us = 1000000;
  std::string delay = "delay_enter";  // or "delay_exit": on its way out
  std::string trace = "/dev/null";    // where strace writes those calls
};

// The words for RunSetup::wrapper that run the program so held.
std::vector<std::string> straceWords(const CallHold& hold);
// The same for calls of several names, on the path and into the trace of
// the first.
std::vector<std::string> straceWordsOfAll(const std::vector<CallHold>& holds);

// Waits until `running`, started under straceWords(), has written `line`
// and is then held in a call that `wanted` accepts (its number and its
// arguments, see waitUntilBlockedIn). Returns the program's pid, strace's
// child, or -1 with a test failure that says which step it never reached.
pid_t waitUntilHeld(
    RunningProgram& running, const std::string& line,
    const std::function<bool(const std::vector<std::uint64_t>&)>& wanted);

}  // namespace mervane_test

#endif  // MERVANE_TESTS_HARNESS_HELD_CALL_H_
