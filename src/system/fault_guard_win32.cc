// The fault guard on Windows: a vectored exception handler. A page of a
// view that cannot be had (an I/O error, a full disk under a sparse or
// compressed file, a lost network share) raises EXCEPTION_IN_PAGE_ERROR at
// the access; under wine a file cut short under a view by a Linux process
// raises an access violation there instead. Either, inside the armed range,
// resumes the thread in a function that jumps back to the return point; any
// other exception, or one outside the range, goes on to the next handler,
// and so, unhandled, ends the process as before.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "system/fault_guard.h"

namespace mervane {

namespace {

FaultJumpBuffer g_return_point;
std::atomic<std::uintptr_t> g_begin{0};
std::atomic<std::uintptr_t> g_end{0};  // 0 while disarmed
PVOID g_handler = nullptr;

// Where a faulting thread resumes: the jump is made from an ordinary frame,
// not from the handler's, which the system's dispatch of the exception
// still holds. The return point was set with no frame to unwind to, so the
// jump only restores the registers, as siglongjmp does.
[[noreturn]] void jumpBack() { std::longjmp(g_return_point, 1); }

LONG CALLBACK onException(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD* const record = exception->ExceptionRecord;
  if ((record->ExceptionCode != EXCEPTION_IN_PAGE_ERROR &&
       record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) ||
      record->NumberParameters < 2)
    return EXCEPTION_CONTINUE_SEARCH;
  // The address the access was made at.
  const std::uintptr_t address = record->ExceptionInformation[1];
  if (address < g_begin.load() || address >= g_end.load())
    return EXCEPTION_CONTINUE_SEARCH;
  g_end.store(0);
  CONTEXT* const context = exception->ContextRecord;
  // As on entry to a function called there: the stack aligned to 16 bytes
  // after a return address. Windows keeps nothing below the stack pointer.
  context->Rsp = (context->Rsp & ~DWORD64{15}) - 8;
  context->Rip = reinterpret_cast<DWORD64>(&jumpBack);
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

bool armFaultGuard(const char* begin, std::size_t length) {
  if (g_handler == nullptr) {
    g_handler = ::AddVectoredExceptionHandler(1, onException);
    if (g_handler == nullptr) return false;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(begin);
  g_begin.store(address);
  g_end.store(address + length);
  return true;
}

void disarmFaultGuard() { g_end.store(0); }

FaultJumpBuffer& faultReturnPoint() { return g_return_point; }

}  // namespace mervane
