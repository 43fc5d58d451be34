// Test support: what /proc shows of a running program, so that a test can
// act when the program is at a known point (blocked in a call, a signal
// taken) and measure what it holds. Linux only, as the end-to-end tests'
// harness is.
#ifndef MERVANE_TESTS_HARNESS_PROCESS_VIEW_H_
#define MERVANE_TESTS_HARNESS_PROCESS_VIEW_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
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

// Waits, for ten seconds at most, until a thread of `root`, or of any
// process below it, is in the system call `number`: where the program is
// not the child the test started (wine runs it in a process of its own).
bool waitUntilTreeInCall(pid_t root, long number);
// The same for a call that `wanted` accepts (see waitUntilBlockedIn), in the
// main thread of a process of the tree, which `wanted` gets too.
bool waitUntilTreeInCall(
    pid_t root,
    const std::function<bool(pid_t, const std::vector<std::uint64_t>&)>&
        wanted);
// The path that descriptor `fd` of `pid` names, or "".
std::string pathOfDescriptor(pid_t pid, std::uint64_t fd);

// True while a signal sent to `pid` waits to be taken.
bool signalPending(pid_t pid);

// Whether `pid` has the file at `path` mapped shared, as /proc shows it.
bool mapsShared(pid_t pid, const std::string& path);

// A process running the executable at `path`, as its command line names it
// (wine names a Windows program started by another one by wine's drive for
// the Unix root, Z:), or -1 for none.
pid_t processRunning(const std::string& path);

// The first process that `pid` has started.
pid_t childOf(pid_t pid);

// The most memory a running program held, sampled until it ends, from the
// moment it has replaced the test's forked copy of itself: what that copy
// held is the test process's, and grows with whatever ran before in it.
struct PeakMemory {
  long resident_kib = 0;  // its mappings of files included
  long private_kib = 0;   // anonymous: the program's own
};
PeakMemory peakMemoryOf(pid_t pid);

}  // namespace mervane_test

#endif  // MERVANE_TESTS_HARNESS_PROCESS_VIEW_H_
