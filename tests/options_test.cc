// End-to-end tests of the command line: the options before the job file,
// --help and --version, and what stays an argument as before options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/expected_text.h"
#include "harness/program_run.h"

namespace mervane_test {
namespace {

// A run log the program wrote, or "" where there is none.
std::string logOf(const ProgramDir& dir) {
  return readFile(dir.at(systemFacts().log_name));
}

// --help and --version answer on standard output and end: no banner, and
// no run log, not even an empty one, so a log from before is left alone.
TEST(Options, HelpAndVersionAnswerWithoutARun) {
  ProgramDir dir;
  dir.write(systemFacts().log_name, "an earlier run's lines\r\n");
  dir.write("mrv.txt", "t\nab\nba\n");
  dir.write("t", "ab");

  const RunResult version = dir.run({"--version", "mrv.txt"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ("", version.err);
  const std::vector<std::string> lines = splitLines(version.out);
  ASSERT_EQ(2u, lines.size()) << version.out;
  EXPECT_EQ(crlfLines(lines), version.out);
  EXPECT_EQ("mervane " MERVANE_VERSION, lines[0]);
  EXPECT_NE(std::string::npos, lines[1].find("MIT License")) << lines[1];

  const RunResult help = dir.run({"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ("", help.err);
  EXPECT_TRUE(
      help.out.starts_with("Usage: mervane [OPTION...] [--] [JOBFILE]\r\n"))
      << help.out;
  for (const char* part :
       {"  --help ", "  --version ", "mrv.txt", ".log", "217"})
    EXPECT_NE(std::string::npos, help.out.find(part)) << part;
  // Where the run log goes instead, as each system decides it: on Linux a
  // folder beside the executable that its group may write is passed over
  // as well as one that all may write.
  const std::vector<const char*> log_parts =
      systemFacts().windows
          ? std::vector<const char*>{"%LOCALAPPDATA%\\Mervane"}
          : std::vector<const char*>{"the user's or root's, its group",
                                     "~/.local/state/mervane"};
  for (const char* part : log_parts)
    EXPECT_NE(std::string::npos, help.out.find(part)) << part;
  EXPECT_EQ(crlfLines(splitLines(help.out)), help.out);
  EXPECT_EQ(std::string::npos, help.out.find(bannerLines()));

  EXPECT_EQ("an earlier run's lines\r\n", logOf(dir));
  EXPECT_EQ("ab", dir.read("t"));
}

// What is not an option before the job file is the job file's name, as it
// was before options; after the job file's name nothing is an option, so an
// option put there is ignored and the run patches as it would without it.
TEST(Options, ArgumentsThatAreNotOptionsAreAsBefore) {
  struct Case {
    std::vector<std::string> args;
    std::string job_file;  // the name the run opens
  };
  const Case cases[] = {
      {{"--", "--help"}, "--help"},
      {{"--x"}, "--x"},
      {{"--versions", "--help"}, "--versions"},
      {{"job", "--help"}, "job"},
      {{"job", "--version", "--", "x"}, "job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_file);
    ProgramDir dir;
    dir.write(c.job_file, "t\nab\nba\n");
    dir.write("t", "abb");
    const RunResult r = dir.run(c.args);
    const std::string want =
        bannerLines() + crlfLines({opening(c.job_file), opening("t"),
                                   patchedAt(0), patchedAt(1), "Done!"});
    EXPECT_EQ(want, r.out);
    EXPECT_EQ(want, dir.log());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("bba", dir.read("t"));
  }
}

// An option's name given as a job file's that does not exist ends as any
// missing job file does.
TEST(Options, AnUnknownOptionIsAMissingJobFile) {
  ProgramDir dir;
  dir.write("t", "ab");
  const RunResult r = dir.run({"--hexx", "--help"});
  const std::string want =
      bannerLines() + crlfLines({opening("--hexx"), "File not found!"});
  EXPECT_EQ(want, r.out);
  EXPECT_EQ(want, dir.log());
  EXPECT_EQ(1, r.status);
}

}  // namespace
}  // namespace mervane_test
