// Test support: what a test makes outside its own memory (folders in the
// temporary folder and in /dev/shm, mounts, loop devices) outlives it when
// ctest kills it at its timeout. So each such name carries the test
// process's id, and the first folder a test process makes clears away what
// ended ones left; mounts are made in a mount namespace of the process's
// own, which goes when the process does, and a loop device detaches
// itself once its last user has closed it. Linux only, as the end-to-end
// tests' harness is.
#ifndef MERVANE_TESTS_HARNESS_LEFTOVERS_H_
#define MERVANE_TESTS_HARNESS_LEFTOVERS_H_

#include <string>

namespace mervane_test {

// `folder`/mervane-`kind`-PID-, a name's start that tells which process
// made it, for mkdtemp's XXXXXX or a name of the test's own to follow.
std::string nameOfThisProcess(const std::string& folder,
                              const std::string& kind);

// Once per process: removes what processes that have ended left under such
// names in the temporary folder and in /dev/shm, with the mounts in them
// and the loop devices backed by a file in them.
void removeLeftoversOfEndedTests();

// Once per process, before its first mount: moves it into a mount namespace
// of its own, which its children share, so that whatever it mounts goes
// when they all have ended, however they end. False where that cannot be
// had (not root): then no mount can be made either. Not under wine, whose
// wineserver opens the program's files: there a killed test's mounts stay
// until removeLeftoversOfEndedTests.
bool mountsEndWithThisProcess();

// Attaches a loop device to `file` and opens it, read and write, as `fd`:
// the device detaches itself once it is closed, by its last user, however
// that ends. The device's path, or "" where none could be had.
std::string attachSelfDetachingLoop(const std::string& file, int& fd);

}  // namespace mervane_test

#endif  // MERVANE_TESTS_HARNESS_LEFTOVERS_H_
