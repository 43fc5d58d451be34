// End-to-end tests that hold mervane.exe between two of its calls under
// wine, through strace: wine asks for a file's attributes from the
// program's own process, so strace sees those calls there, under the names
// wine gives Unix files. The Linux build's twins hold the Linux calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/expected_text.h"
#include "harness/process_view.h"
#include "harness/program_run.h"

namespace mervane_test {
namespace {

// A Unix file's name as wine's own calls give it: through the drive Z: of
// its prefix, which is where the emulator runs programs (wine-run PREFIX).
std::string asWineNamesIt(const std::string& path) {
  return winePrefix() + "/dosdevices/z:" + path;
}

// The target's folder goes between the check that the target exists and its
// opening. Wine's check reads the file's DOS attributes from an extended
// attribute after its stat, and its open does not: strace holds that read
// at its end while the test removes the folder.
TEST(Race, FolderRemovedAfterTheTargetsCheckIsInvalidFilenameUnderWine) {
  if (!systemFacts().windows)
    GTEST_SKIP()
        << "wine's calls: the Linux build holds its own open, in "
           "Race.FolderRemovedBeforeTheTargetIsOpenedIsInvalidFilename";
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  ProgramDir dir;
  ASSERT_EQ(0, ::mkdir(dir.at("sub").c_str(), 0755));
  dir.write("sub/t", "ab");
  dir.write("job", "sub/t\nab\nba\n");
  RunSetup held;
  held.wrapper = {"strace",
                  "-f",
                  "-qq",
                  "-o",
                  "/dev/null",
                  "-P",
                  asWineNamesIt(dir.at("sub/t")),
                  "-e",
                  "trace=getxattr",
                  "-e",
                  "inject=getxattr:delay_exit=2000000:when=1"};
  RunningProgram running = dir.start({"job"}, held);
  ASSERT_TRUE(running.waitForOutput(opening("sub/t")));
  ASSERT_TRUE(waitUntilTreeInCall(running.pid(), SYS_getxattr))
      << "the check was never held";
  ASSERT_EQ(0, ::unlink(dir.at("sub/t").c_str()));
  ASSERT_EQ(0, ::rmdir(dir.at("sub").c_str()));
  const RunResult r = running.wait();
  const std::string before =
      bannerLines() + crlfLines({opening("job"), opening("sub/t")});
  EXPECT_EQ(before + failureReport("00030001", "Invalid filename"), r.out);
  EXPECT_EQ(before, dir.log());
  EXPECT_EQ(217, r.status);
}

}  // namespace
}  // namespace mervane_test
