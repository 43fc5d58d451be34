// Loaded with LD_PRELOAD, sets the page fault counts that getrusage()
// reports, so that the program's choice between searching a window through
// its mapping and searching copies of it is made for it. Built as
// cheap_maps (MERVANE_FAULTS_PER_CALL 0) the counts never grow, so every
// window is searched through its mapping; built as costly_maps they grow by
// many minor faults at each call, so every window that can be is searched
// in copies.
//
// As with no_shared_maps, where MERVANE_FAULT_COUNT_RECORD names a file,
// each process whose getrusage is this one appends its executable's path to
// it, so that a test can tell that its run was made its choice.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "preload_record.h"

extern "C" int getrusage(int who, struct rusage* usage) {
  using Getrusage = int (*)(int, struct rusage*);
  static const auto next =
      reinterpret_cast<Getrusage>(dlsym(RTLD_NEXT, "getrusage"));
  const int result = next(who, usage);
  if (result == 0) {
    static long calls = 0;
    usage->ru_minflt = MERVANE_FAULTS_PER_CALL * ++calls;
    usage->ru_majflt = 0;
  }
  return result;
}

namespace {

__attribute__((constructor)) void recordThatItHolds() {
  recordIfHeld("MERVANE_FAULT_COUNT_RECORD", "getrusage",
               reinterpret_cast<void*>(&recordThatItHolds));
}

}  // namespace
