// End-to-end tests that hold mervane.exe between two of its calls under
// wine, through strace: wine asks for a file's attributes from the
// program's own process, so strace sees those calls there, under the names
// wine gives Unix files. The Linux build's twins hold the Linux calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.h"

namespace mervane_test {
namespace {

namespace fs = std::filesystem;

// A Unix file's name as wine's own calls give it: through the drive Z: of
// its prefix, which is where the emulator runs programs (wine-run PREFIX).
std::string asWineNamesIt(const std::string& path) {
  std::istringstream words(MERVANE_EMULATOR);
  std::string runner, prefix;
  words >> runner >> prefix;
  return prefix + "/dosdevices/z:" + path;
}

// `root` and every process below it.
std::set<pid_t> processTree(pid_t root) {
  std::set<pid_t> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream status(entry.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("PPid:", 0) != 0) continue;
        const pid_t pid = std::stoi(name);
        if (tree.count(std::stoi(line.substr(5))) && tree.insert(pid).second)
          grew = true;
      }
    }
  }
  return tree;
}

// Waits, for ten seconds at most, until a thread of `root`'s processes is
// in the system call `number`.
bool waitUntilInCall(pid_t root, long number) {
  const std::string wanted = std::to_string(number) + " ";
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
    for (const pid_t pid : processTree(root)) {
      const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
      std::error_code gone;
      for (const auto& task : fs::directory_iterator(tasks, gone)) {
        std::ifstream in(task.path() / "syscall");
        std::string call;
        std::getline(in, call);
        if (call.rfind(wanted, 0) == 0) return true;
      }
    }
    ::usleep(10000);
  }
  return false;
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
  RunOptions held;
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
  ASSERT_TRUE(waitUntilInCall(running.pid(), SYS_getxattr))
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
