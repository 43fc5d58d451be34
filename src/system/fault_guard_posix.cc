// The fault guard on POSIX systems: a SIGBUS handler and siglongjmp.
#include <signal.h>

#include <atomic>
#include <cstdint>

#include "system/fault_guard.h"
#include "system/posix.h"

namespace mervane {

namespace {

FaultJumpBuffer g_return_point;
std::atomic<std::uintptr_t> g_begin{0};
std::atomic<std::uintptr_t> g_end{0};  // 0 while disarmed
bool g_installed = false;

void onBusError(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  // si_code > 0: raised by the kernel for an access, not sent by kill().
  if (info->si_code > 0 && address >= g_begin.load() &&
      address < g_end.load()) {
    g_end.store(0);
    siglongjmp(g_return_point, 1);
  }
  // Not ours: the access is repeated on return and now takes the default
  // action; a sent signal is sent again, to the same end.
  setSignalAction(SIGBUS, SIG_DFL);
  if (info->si_code <= 0) ::raise(SIGBUS);
}

}  // namespace

bool armFaultGuard(const char* begin, std::size_t length) {
  if (!g_installed) {
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, nullptr) != 0) return false;
    g_installed = true;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(begin);
  g_begin.store(address);
  g_end.store(address + length);
  return true;
}

void disarmFaultGuard() { g_end.store(0); }

FaultJumpBuffer& faultReturnPoint() { return g_return_point; }

}  // namespace mervane
