// Test support: checks of how a run of the executable ended, shared by the
// end-to-end tests. Each adds a test failure for what does not hold; `what`
// names the case in those failures.
#ifndef MERVANE_TESTS_HARNESS_RUN_CHECKS_H_
#define MERVANE_TESTS_HARNESS_RUN_CHECKS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "harness/program_run.h"

namespace mervane_test {

// "An unhandled exception occurred at $" + eight upper-case hex digits + " :"
bool isReportHead(const std::string& line);

// The target holds exactly the reported patches, or one more: the run may
// end between a write and its line.
void expectReportedPatchesOnly(const std::string& original,
                               const std::string& find,
                               const std::string& replace,
                               const std::vector<std::string>& console,
                               const std::string& target,
                               const std::string& what);

// A run that ended on the report for `code` with `message`: status 217, the
// report last, and the run log holding every line before it, which are
// returned.
std::string expectReportEnd(const ProgramDir& dir, const RunResult& r,
                            const std::string& code, const std::string& message,
                            const std::string& what);

// The file at `path` is `size` bytes long and holds exactly the patches
// that `console` reports, each whole and inside it: a run that ends on a
// report first undoes a replacement that failed part way.
void expectExactlyTheReportedPatches(const std::string& original,
                                     const std::string& find,
                                     const std::string& replace,
                                     const std::vector<std::string>& console,
                                     const std::string& path, std::int64_t size,
                                     const std::string& what);

}  // namespace mervane_test

#endif  // MERVANE_TESTS_HARNESS_RUN_CHECKS_H_
