#include "system/run_end.h"

namespace mervane {

namespace {

void (*g_run_log_write_out)() = nullptr;
bool g_ending = false;

}  // namespace

void setRunLogWriteOut(void (*write_out)()) { g_run_log_write_out = write_out; }

bool claimRunEnd() {
  if (g_ending) return false;
  g_ending = true;
  return true;
}

void writeOutRunLog() {
  if (g_run_log_write_out) g_run_log_write_out();
}

}  // namespace mervane
