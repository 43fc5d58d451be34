// Runs that meet other runs and other users: a second run on the same
// target or of the same executable, runs as an unprivileged user on a file
// it may not write or from a folder it cannot, a writer who is not the
// owner. Who is denied ends with "Access denied" and changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "harness/expected_text.h"
#include "harness/leftovers.h"
#include "harness/program_run.h"
#include "harness/target_files.h"

namespace mervane_test {
namespace {

// --- Concurrent runs ---------------------------------------------------------

// The first run of a pair: its console a pipe that the test reads only
// once the second run has ended, so that the first is still running then,
// however fast it patches and however slowly the second starts.
RunSetup heldByItsConsole() {
  RunSetup setup;
  setup.console = Console::kPipe;
  return setup;
}

TEST(Concurrency, SecondRunOnTheSameTargetIsDeniedAndChangesNothing) {
  ProgramDir first, second;
  first.write("t", busyTarget());
  const std::string target = first.at("t");
  first.write("job", target + "\nab\nab\n");   // rewrites in place, same bytes
  second.write("job", target + "\nab\nXY\n");  // would leave marks
  RunningProgram running = first.start({"job"}, heldByItsConsole());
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
  RunningProgram running = dir.start({"job"}, heldByItsConsole());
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
  RunSetup nobody;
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
  RunSetup nobody;
  nobody.unprivileged = true;
  const RunResult r = dir.run({"job"}, nobody);
  EXPECT_EQ(failureReport("00010002", "Access denied"), r.out);
  EXPECT_EQ(217, r.status);
  EXPECT_EQ("abab", dir.read("t"));
}

// Whether a line of an strace trace holds `call` and then `result` (strace
// pads short calls to a column before their result).
bool traceHas(const std::string& trace, const std::string& call,
              const std::string& result) {
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(call);
    if (at == std::string::npos) continue;
    const std::size_t after = line.find_first_not_of(' ', at + call.size());
    if (after != std::string::npos &&
        line.compare(after, result.size(), result) == 0)
      return true;
  }
  return false;
}

// Write permission through the group or through others, on a file owned by
// another user. Its one match spans a page edge, so a mapped run stores it
// through its mapping, and on tmpfs such a store leaves the modification
// time alone: the run must move it itself. Only the owner may set it alone,
// so a writer who is not the owner sets both times to now; the trace shows
// the refusal and that fallback. A positioned write moves it by itself.
class NonOwner : public ForcedStoreTest {};

TEST_P(NonOwner, WriterPatchesAndMovesTheModificationTime) {
  if (systemFacts().windows)
    GTEST_SKIP() << "not under wine, which runs only for its prefix's owner";
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  if (const char* why = whyStraceCannotSeeTheProgram()) GTEST_SKIP() << why;
  struct statfs shm {};
  if (::statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC)
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  const bool mapped = GetParam() == ForcedStore::kMapped;
  const struct {
    const char* what;
    gid_t group;
    mode_t mode;
  } cases[] = {{"through the group", 65534, 0664}, {"through others", 0, 0666}};
  for (const auto& c : cases) {
    ProgramDir dir;
    const std::string target = nameOfThisProcess("/dev/shm", "nonowner") +
                               forcedStoreName({GetParam(), 0});
    std::string original(8192, '.');
    original.replace(4095, 2, "ab");
    dir.write("job", target + "\nab\nba\n");
    { std::ofstream(target, std::ios::binary | std::ios::trunc) << original; }
    ASSERT_EQ(0, ::chown(target.c_str(), 0, c.group));
    ASSERT_EQ(0, ::chmod(target.c_str(), c.mode));
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, target.c_str(), old_times, 0));
    RunSetup nobody = through(GetParam());
    nobody.unprivileged = true;
    nobody.wrapper = {"strace", "-qq",
                      "-o",     dir.at("trace.txt"),
                      "-e",     "trace=utimensat,pwrite64"};
    const RunResult r = dir.run({"job"}, nobody);
    const std::string patched = readFile(target);
    struct stat after {};
    ASSERT_EQ(0, ::stat(target.c_str(), &after));
    ::unlink(target.c_str());

    EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening(target),
                                         patchedAt(4095), "Done!"}),
              r.out)
        << c.what;
    EXPECT_EQ(0, r.status) << c.what;
    std::string want = original;
    want.replace(4095, 2, "ba");
    EXPECT_EQ(want, patched) << c.what;
    EXPECT_GT(after.st_mtime, 1000000000) << c.what;
    const std::string trace = dir.read("trace.txt");
    const bool refused =
        traceHas(trace, "[UTIME_OMIT, UTIME_NOW], 0)", "= -1 EPERM ");
    const bool both_set = traceHas(trace, ", NULL, NULL, 0)", "= 0");
    const bool written = trace.find("pwrite64(") != std::string::npos;
    EXPECT_EQ(mapped, refused) << c.what << ":\n" << trace;
    EXPECT_EQ(mapped, both_set) << c.what << ":\n" << trace;
    EXPECT_EQ(!mapped, written) << c.what << ":\n" << trace;
  }
}

INSTANTIATE_TEST_SUITE_P(StoreMethods, NonOwner,
                         testing::ValuesIn(forcedStoresOfTheSystem()),
                         forcedStoreName);

}  // namespace
}  // namespace mervane_test
