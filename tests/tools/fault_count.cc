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

// True when the process's calls to getrusage resolve to this library's.
bool holdsGetrusage() {
  Dl_info mine, resolved;
  void* const found = dlsym(RTLD_DEFAULT, "getrusage");
  return found != nullptr &&
         dladdr(reinterpret_cast<void*>(&holdsGetrusage), &mine) != 0 &&
         dladdr(found, &resolved) != 0 && mine.dli_fbase == resolved.dli_fbase;
}

// Raw system calls: this may run before a sanitizer's runtime is ready for
// the C library's wrappers that it intercepts.
__attribute__((constructor)) void recordThatItHolds() {
  const char* const record = std::getenv("MERVANE_FAULT_COUNT_RECORD");
  if (record == nullptr || !holdsGetrusage()) return;
  char line[4097];
  const long length = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", line,
                              sizeof line - 1);
  if (length <= 0) return;
  line[length] = '\n';
  const long fd =
      syscall(SYS_openat, AT_FDCWD, record, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  syscall(SYS_write, fd, line, length + 1);
  syscall(SYS_close, fd);
}

}  // namespace
