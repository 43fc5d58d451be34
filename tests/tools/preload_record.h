// What every preload of the tests does to show that it took hold: where an
// environment variable names a file, each process whose calls to the
// preload's function resolve to the preload appends its executable's path
// to that file, one line each. A static build, which no preload reaches,
// appends nothing, and its test can tell.
#ifndef MERVANE_TESTS_TOOLS_PRELOAD_RECORD_H_
#define MERVANE_TESTS_TOOLS_PRELOAD_RECORD_H_

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// True when the process's calls to `symbol` resolve to the library that
// holds `own`, a function of the preload's own that nothing can interpose.
inline bool resolvesTo(const char* symbol, void* own) {
  Dl_info mine, resolved;
  void* const found = dlsym(RTLD_DEFAULT, symbol);
  return found != nullptr && dladdr(own, &mine) != 0 &&
         dladdr(found, &resolved) != 0 && mine.dli_fbase == resolved.dli_fbase;
}

// Raw system calls: this runs from a constructor, maybe before a sanitizer's
// runtime is ready for the C library's wrappers that it intercepts.
inline void recordIfHeld(const char* record_variable, const char* symbol,
                         void* own) {
  const char* const record = std::getenv(record_variable);
  if (record == nullptr || !resolvesTo(symbol, own)) return;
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

#endif  // MERVANE_TESTS_TOOLS_PRELOAD_RECORD_H_
