// Runs that meet other runs and other users: a second run on the same
// target or of the same executable, runs as an unprivileged user on a file
// it may not write or from a folder it cannot, a writer who is not the
// owner. Who is denied ends with "Access denied" and changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/program_run.h"
#include "support/target_files.h"

namespace mervane_test {
namespace {

// --- Concurrent runs ---------------------------------------------------------

TEST(Concurrency, SecondRunOnTheSameTargetIsDeniedAndChangesNothing) {
  ProgramDir first, second;
  first.write("t", busyTarget());
  const std::string target = first.at("t");
  first.write("job", target + "\nab\nab\n");   // rewrites in place, same bytes
  second.write("job", target + "\nab\nXY\n");  // would leave marks
  RunningProgram running = first.start({"job"});
  ASSERT_TRUE(running.waitForOutput("Patched at"));
  const RunResult denied = second.run({"job"});
  const RunResult done = running.wait();

  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening(target)}) +
                failureReport(systemFacts().target_held_code, "Access denied"),
            denied.out);
  EXPECT_EQ(217, denied.status);
  EXPECT_EQ(0, done.status) << "the first run must not have ended early";
  EXPECT_EQ("", firstDifference(busyTarget(), first.read("t")));
}

TEST(Concurrency, SecondRunOfTheSameExecutableKeepsTheFirstRunsLog) {
  ProgramDir dir;
  dir.write("t", busyTarget());
  dir.write("job", "t\nab\nab\n");
  RunningProgram running = dir.start({"job"});
  ASSERT_TRUE(running.waitForOutput("Patched at"));
  dir.write("other", "x");
  const RunResult denied = dir.run({"other"});
  const RunResult done = running.wait();

  EXPECT_EQ(failureReport(systemFacts().log_held_code, "Access denied"),
            denied.out);
  EXPECT_EQ(217, denied.status);
  EXPECT_EQ(0, done.status);
  EXPECT_EQ("", firstDifference(done.out, dir.log()));
}

// --- Unprivileged runs -------------------------------------------------------

// Wine runs only for the owner of its prefix, so these need Linux.

TEST(Unprivileged, ReadOnlyTargetIsAccessDeniedAndUnchanged) {
  if (systemFacts().windows)
    GTEST_SKIP() << "not under wine, which runs only for its prefix's owner";
  ProgramDir dir;
  dir.write("job", "t\nab\nba\n");
  dir.write("t", "abab");
  ::chmod(dir.at("t").c_str(), 0444);
  RunOptions nobody;
  nobody.unprivileged = true;
  const RunResult r = dir.run({"job"}, nobody);
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t")}) +
                failureReport("00030001", "Access denied"),
            r.out);
  EXPECT_EQ(217, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("abab", dir.read("t"));
}

TEST(Unprivileged, UnwritableExecutableFolderFailsBeforeTheBanner) {
  if (systemFacts().windows)
    GTEST_SKIP() << "not under wine, which runs only for its prefix's owner";
  ProgramDir dir;
  dir.write("job", "t\nab\nba\n");
  dir.write("t", "abab");
  ::chmod(dir.path().c_str(), 0555);
  RunOptions nobody;
  nobody.unprivileged = true;
  const RunResult r = dir.run({"job"}, nobody);
  EXPECT_EQ(failureReport("00010002", "Access denied"), r.out);
  EXPECT_EQ(217, r.status);
  EXPECT_EQ("abab", dir.read("t"));
}

// Write permission through the group or through others, on a file owned by
// another user: the run patches, and the modification time moves although
// only the owner may set it alone.
class NonOwner : public testing::TestWithParam<StoreMethod> {};

TEST_P(NonOwner, WriterPatchesAndMovesTheModificationTime) {
  if (systemFacts().windows)
    GTEST_SKIP() << "not under wine, which runs only for its prefix's owner";
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  const struct {
    const char* what;
    gid_t group;
    mode_t mode;
  } cases[] = {{"through the group", 65534, 0664}, {"through others", 0, 0666}};
  for (const auto& c : cases) {
    ProgramDir dir;
    dir.write("job", "t\nab\nba\n");
    dir.write("t", "xxab");
    ASSERT_EQ(0, ::chown(dir.at("t").c_str(), 0, c.group));
    ASSERT_EQ(0, ::chmod(dir.at("t").c_str(), c.mode));
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, dir.at("t").c_str(), old_times, 0));
    RunOptions nobody = through(GetParam());
    nobody.unprivileged = true;
    const RunResult r = dir.run({"job"}, nobody);
    EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t"),
                                         patchedAt(2), "Done!"}),
              r.out)
        << c.what;
    EXPECT_EQ(0, r.status) << c.what;
    EXPECT_EQ("xxba", dir.read("t")) << c.what;
    struct stat after {};
    ASSERT_EQ(0, ::stat(dir.at("t").c_str(), &after));
    EXPECT_GT(after.st_mtime, 1000000000) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(StoreMethods, NonOwner,
                         testing::ValuesIn(storeMethodsOfTheSystem()),
                         storeMethodName);

}  // namespace
}  // namespace mervane_test
