#include "harness/held_call.h"

#include <gtest/gtest.h>

#include "harness/process_view.h"

namespace mervane_test {

std::vector<std::string> straceWords(const CallHold& hold) {
  return {"strace",
          "-qq",
          "-o",
          hold.trace,
          "-P",
          hold.path,
          "-e",
          "trace=" + hold.call,
          "-e",
          "inject=" + hold.call + ":" + hold.delay + "=" +
              std::to_string(hold.hold_us)};
}

pid_t waitUntilHeld(
    RunningProgram& running, const std::string& line,
    const std::function<bool(const std::vector<std::uint64_t>&)>& wanted) {
  if (!running.waitForOutput(line)) {
    ADD_FAILURE() << "the run ended before it wrote " << line;
    return -1;
  }
  const pid_t program = childOf(running.pid());
  if (program <= 0) {
    ADD_FAILURE() << "strace started no program";
    return -1;
  }
  if (!waitUntilBlockedIn(program, wanted)) {
    ADD_FAILURE() << "the program was never held in the call";
    return -1;
  }
  return program;
}

}  // namespace mervane_test
