#include "harness/held_call.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness/process_view.h"

namespace mervane_test {

std::vector<std::string> straceWords(const CallHold& hold) {
  return straceWordsOfAll({hold});
}

std::vector<std::string> straceWordsOfAll(const std::vector<CallHold>& holds) {
  std::vector<std::string> words = {"strace", "-qq", "-o", holds[0].trace};
  if (!holds[0].path.empty()) words.insert(words.end(), {"-P", holds[0].path});
  std::string calls;
  for (const CallHold& hold : holds)
    calls += (calls.empty() ? "" : ",") + hold.call;
  words.insert(words.end(), {"-e", "trace=" + calls});
  for (const CallHold& hold : holds)
    words.insert(words.end(), {"-e", "inject=" + hold.call + ":" + hold.delay +
                                         "=" + std::to_string(hold.hold_us)});
  return words;
}

pid_t waitUntilHeld(
    RunningProgram& running, const std::string& line,
    const std::function<bool(const std::vector<std::uint64_t>&)>& wanted) {
  if (!running.waitForOutput(line)) {
    ADD_FAILURE() << "the run ended before it wrote " << line;
    return -1;
  }
  // Before its first line the program may not be started yet.
  pid_t program = childOf(running.pid());
  for (int waited_ms = 0; program <= 0 && waited_ms < 10000; ++waited_ms) {
    ::usleep(1000);
    program = childOf(running.pid());
  }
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
