// Turns a SIGBUS raised by an access inside one armed range of memory -- a
// mapped window of a file that shrank, or whose page could not be had (full
// disk, I/O error) -- into a jump back to a point the caller set with
// sigsetjmp, so that the failure can be found out and reported in order.
// A SIGBUS for any other address, or one sent by another process, keeps its
// default action. On Windows the same holds of EXCEPTION_IN_PAGE_ERROR, and
// of an access violation, which wine raises for a view of a file that a
// Linux process cut short (fault_guard_win32.cc).
//
//   armFaultGuard(window, length);
//   if (MERVANE_SET_FAULT_RETURN_POINT() != 0) { ...find out, report... }
//   ...accesses to the window...
//   disarmFaultGuard();
//
// The rule the jump imposes: it is undefined behaviour if it skips a
// non-trivial destructor, one that a throw from the faulting access caught
// at the return point would have run. So no object with a non-trivial
// destructor (a string, a vector, a unique_ptr, the owner of a mapping) may
// live between the return point and the guarded accesses: neither in the
// frame that sets it, once it is set, nor in any frame that frame calls
// which makes a guarded access. Such owners live in a caller of the frame
// that sets the return point; that frame holds only plain values, pointers
// and references. Nothing checks this: a cleanup object in a function
// called under the guard would break it silently.
//
// Whatever the jump cuts short must be kept in volatile objects, or written
// to memory before the access (faultFence, below). SIGBUS is not
// blocked while the handler runs, so the jump need not restore the signal
// mask: sigsetjmp(..., 0) makes no system call. Windows has no signals: its
// return point is set with no frame given, so that the jump back unwinds
// nothing (the C runtime's setjmp would have it unwind the frames between,
// as for an exception) and only restores the registers.
#ifndef MERVANE_SYSTEM_FAULT_GUARD_H_
#define MERVANE_SYSTEM_FAULT_GUARD_H_

#include <atomic>
#include <csetjmp>
#include <cstddef>

namespace mervane {

// The return point is set in the frame that goes on after a jump, so
// setting it is a macro. That frame must stay live until the guard is
// disarmed: a jump into a frame that has returned is undefined.
#if defined(_WIN32)
using FaultJumpBuffer = std::jmp_buf;
#define MERVANE_SET_FAULT_RETURN_POINT() \
  _setjmp(::mervane::faultReturnPoint(), nullptr)
#else
using FaultJumpBuffer = sigjmp_buf;
#define MERVANE_SET_FAULT_RETURN_POINT() \
  sigsetjmp(::mervane::faultReturnPoint(), 0)
#endif

// Installs the handler (of SIGBUS, or of exceptions) on first use, then
// guards [begin, begin + length). The return point must be set before the first
// access. False when the handler cannot be installed: then nothing is guarded.
bool armFaultGuard(const char* begin, std::size_t length);
void disarmFaultGuard();

FaultJumpBuffer& faultReturnPoint();

// Keeps the compiler from moving memory accesses across this point, so that
// the state a fault handler's jump finds is the state at the faulting access:
// the fence the rule above asks for.
inline void faultFence() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace mervane

#endif  // MERVANE_SYSTEM_FAULT_GUARD_H_
