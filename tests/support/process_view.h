// Test support: what /proc shows of a running program, so that a test can
// act when the program is at a known point (blocked in a call, a signal
// taken) and measure what it holds. Linux only, as the end-to-end tests'
// harness is.
#ifndef MERVANE_TESTS_PROCESS_VIEW_H_
#define MERVANE_TESTS_PROCESS_VIEW_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace mervane_test {

// False once `pid` has ended, even if not yet waited for.
bool isAlive(pid_t pid);

// Waits, for ten seconds at most, until `pid` is blocked in a call that
// `wanted` accepts; false if it ends first. `wanted` gets the call's number
// and its arguments, at least three.
bool waitUntilBlockedIn(
    pid_t pid,
    const std::function<bool(const std::vector<std::uint64_t>&)>& wanted);

// True while a signal sent to `pid` waits to be taken.
bool signalPending(pid_t pid);

// The first process that `pid` has started.
pid_t childOf(pid_t pid);

// The most private (anonymous) memory a running program held, sampled
// until it ends.
long peakPrivateKib(pid_t pid);

}  // namespace mervane_test

#endif  // MERVANE_TESTS_PROCESS_VIEW_H_
