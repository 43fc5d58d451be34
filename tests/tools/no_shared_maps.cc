// Loaded with LD_PRELOAD, makes every shared writable mapping of a file fail
// with ENODEV, as on a file system that has none, so that the program's
// block-read path runs in the built executable. Other mappings pass through.
//
// A preload takes hold only where the loader reads it and the program's
// calls reach it: not in a static build, which then maps as ever. So where
// MERVANE_NO_SHARED_MAPS_RECORD names a file, each process whose mmap is
// this one appends its executable's path to it, one line each, and a test
// can tell that its run had no way to map.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "preload_record.h"

extern "C" void* mmap(void* address, size_t length, int protection, int flags,
                      int fd, off_t offset) {
  if (fd >= 0 && (flags & MAP_SHARED) && (protection & PROT_WRITE)) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  using Mmap = void* (*)(void*, size_t, int, int, int, off_t);
  static const auto next = reinterpret_cast<Mmap>(dlsym(RTLD_NEXT, "mmap"));
  return next(address, length, protection, flags, fd, offset);
}

extern "C" void* mmap64(void* address, size_t length, int protection, int flags,
                        int fd, off_t offset) {
  return mmap(address, length, protection, flags, fd, offset);
}

namespace {

__attribute__((constructor)) void recordThatItHolds() {
  recordIfHeld("MERVANE_NO_SHARED_MAPS_RECORD", "mmap",
               reinterpret_cast<void*>(&recordThatItHolds));
}

}  // namespace
