// The rule by which the harness starts mervane.exe again where wine could
// not start it, with stand-ins for the runs: only a run that failed with no
// output and nothing done is started again, at most twice, and each start
// again is said. It needs no wine, so it runs on every build.
#include "harness/wine_start.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness/program_run.h"

namespace mervane_test {
namespace {

// One start's end as the stand-in gives it.
struct End {
  int status;
  int signal;
  std::string out, err;
  bool changed;  // whether the run changed its folder
};

const End kNotStarted = {1, 0, "", "", false};
const End kDone = {0, 0, "Done!\r\n", "", true};

TEST(WineStart, OnlyARunWineCouldNotStartIsStartedAgainAtMostTwice) {
  const struct {
    const char* what;
    std::vector<End> ends;
    std::size_t want_starts;
  } cases[] = {
      {"a run that ends", {kDone, kDone}, 1},
      {"not started once, then a run", {kNotStarted, kDone, kDone}, 2},
      {"not started twice, then a run", {kNotStarted, kNotStarted, kDone}, 3},
      {"not started three times",
       {kNotStarted, kNotStarted, kNotStarted, kDone},
       3},
      {"a failure with output", {{217, 0, "report\r\n", "", true}, kDone}, 1},
      {"a failure with standard error alone",
       {{1, 0, "", "x", false}, kDone},
       1},
      {"a failure with nothing said that changed its folder",
       {{1, 0, "", "", true}, kDone},
       1},
      {"an end with status 0 and nothing said",
       {{0, 0, "", "", false}, kDone},
       1},
      {"an end by a signal", {{128 + 9, 9, "", "", false}, kDone}, 1},
  };
  for (const auto& c : cases) {
    std::size_t starts = 0;
    std::ostringstream said;
    const RunResult r = startAgainWhereWineCouldNot(
        [&] {
          const End& end = c.ends[starts++];
          RunResult result;
          result.status = end.status;
          result.signal = end.signal;
          result.out = end.out;
          result.err = end.err;
          return result;
        },
        [&] { return c.ends[starts - 1].changed; }, "mervane.exe", said);
    EXPECT_EQ(c.want_starts, starts) << c.what;
    // The last start's end is the run's.
    const End& last = c.ends[starts - 1];
    EXPECT_EQ(last.status, r.status) << c.what;
    EXPECT_EQ(last.out, r.out) << c.what;
    EXPECT_EQ(last.err, r.err) << c.what;
    // Each start again is said, in a line of its own.
    std::vector<std::string> lines;
    std::istringstream in(said.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(starts - 1, lines.size()) << c.what << ":\n" << said.str();
    for (std::size_t n = 0; n < lines.size(); ++n)
      EXPECT_EQ(
          "program_run: mervane.exe ended with status 1, with no output "
          "and nothing done: wine did not start it; started again "
          "(start " +
              std::to_string(n + 2) + " of 3)",
          lines[n])
          << c.what;
  }
}

}  // namespace
}  // namespace mervane_test
