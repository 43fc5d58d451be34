#include "system/run_end.h"

#include <atomic>

namespace mervane {

namespace {

void (*g_run_log_write_out)() = nullptr;
// Read by the thread that Windows runs a console handler on.
std::atomic<bool> g_ending{false};

}  // namespace

void setRunLogWriteOut(void (*write_out)()) { g_run_log_write_out = write_out; }

bool claimRunEnd() { return !g_ending.exchange(true); }

bool runEndClaimed() { return g_ending; }

void writeOutRunLog() {
  if (g_run_log_write_out) g_run_log_write_out();
}

}  // namespace mervane
