#include "harness/wine_start.h"

namespace mervane_test {

bool wineCouldNotStart(const RunResult& r, bool changed) {
  return r.signal == 0 && r.status != 0 && r.out.empty() && r.err.empty() &&
         !changed;
}

RunResult startAgainWhereWineCouldNot(const std::function<RunResult()>& start,
                                      const std::function<bool()>& changed,
                                      const std::string& what,
                                      std::ostream& said) {
  constexpr int kStarts = 3;
  for (int n = 1;; ++n) {
    RunResult r = start();
    if (n == kStarts || !wineCouldNotStart(r, changed())) return r;
    said << "program_run: " << what << " ended with status " << r.status
         << ", with no output and nothing done: wine did not start it; "
         << "started again (start " << n + 1 << " of " << kStarts << ")\n";
  }
}

}  // namespace mervane_test
