// The fault guard on Windows, where no window of the target is ever mapped:
// nothing is armed, and the scan never jumps back.
#include "system/fault_guard.h"

namespace mervane {

namespace {

FaultJumpBuffer g_return_point;

}  // namespace

bool armFaultGuard(const char*, std::size_t) { return false; }

void disarmFaultGuard() {}

FaultJumpBuffer& faultReturnPoint() { return g_return_point; }

}  // namespace mervane
