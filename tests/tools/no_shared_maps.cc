// Loaded with LD_PRELOAD, makes every shared writable mapping of a file fail
// with ENODEV, as on a file system that has none, so that the program's
// block-read path runs in the built executable. Other mappings pass through.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <cerrno>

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
