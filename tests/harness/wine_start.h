// Wine now and then fails to start a program at all: the run ends at once,
// with status 1, having written nothing and done nothing. Such a run is not
// the program's, and is started again, at most twice, each start again said
// on standard error; any other end is the run's own, and stands.
#ifndef MERVANE_TESTS_HARNESS_WINE_START_H_
#define MERVANE_TESTS_HARNESS_WINE_START_H_

#include <functional>
#include <ostream>
#include <string>

#include "harness/program_run.h"

namespace mervane_test {

// Whether a run that ended as `r` did, leaving its folder `changed` or not,
// is one that wine could not start: it failed with an exit status, wrote
// nothing on either stream, and changed nothing.
bool wineCouldNotStart(const RunResult& r, bool changed);

// Runs `start` (which starts the program and waits for it) and, while a run
// is one that wine could not start, again, three starts at most; `changed`
// tells, after each, whether the run changed its folder. Each start again
// is said on `said`, as a line naming `what`. Gives the last run's end.
RunResult startAgainWhereWineCouldNot(const std::function<RunResult()>& start,
                                      const std::function<bool()>& changed,
                                      const std::string& what,
                                      std::ostream& said);

}  // namespace mervane_test

#endif  // MERVANE_TESTS_HARNESS_WINE_START_H_
