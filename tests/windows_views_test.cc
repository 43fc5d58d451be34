// The Windows build's views of the target, under wine: which windows it lays
// a view over, seen in the shared mappings wine makes of the target for
// them, and a cut made under a view by a Linux process. The Linux build's
// choice is in reads_and_stores_test.cc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "harness/expected_text.h"
#include "harness/per_offset_model.h"
#include "harness/program_run.h"
#include "harness/run_checks.h"
#include "harness/target_files.h"

namespace mervane_test {
namespace {

// A run whose mmap calls strace writes to maps.txt in `dir`, with the name
// of each file mapped (-y). Only those calls stop the program.
RunSetup tracingMaps(const ProgramDir& dir, Console console) {
  RunSetup options;
  options.console = console;
  options.wrapper = {"strace",          "-f", "-qq",        "-y",
                     "--seccomp-bpf",   "-e", "trace=mmap", "-o",
                     dir.at("maps.txt")};
  return options;
}

// The shared mappings of `path` in the trace: wine makes one for each view.
int sharedMapsOf(const ProgramDir& dir, const std::string& path) {
  std::istringstream trace(dir.read("maps.txt"));
  int maps = 0;
  for (std::string line; std::getline(trace, line);)
    if (line.find("MAP_SHARED") != std::string::npos &&
        line.find("<" + path + ">") != std::string::npos)
      ++maps;
  return maps;
}

const char* whySkipped() {
  if (!systemFacts().windows) return "the Windows build's views, under wine";
  if (!haveStrace()) return "strace is not installed";
  return nullptr;
}

// `size` bytes of 'x' with "ab" 100 bytes into every page of 4 KiB.
std::string aMatchAPage(std::int64_t size) {
  std::string bytes(static_cast<std::size_t>(size), 'x');
  for (std::size_t at = 100; at + 2 <= bytes.size(); at += 4096)
    bytes.replace(at, 2, "ab");
  return bytes;
}

// With no page-fault count to weigh a window by, the Windows build reads a
// window in copies, and lays a view over the rest of it once its matches
// make it dense: under wine, at least 3 matches a page. No file has a match
// across a page edge, which would get a view of its own.
TEST(WindowsViews, FewMatchesStayInCopiesADenseWindowIsMapped) {
  if (const char* why = whySkipped()) GTEST_SKIP() << why;
  const struct {
    const char* what;
    std::string target;
    bool mapped;
  } cases[] = {
      {"100 matches", abEvery64(2 * kMiB, std::int64_t{64} * 100), false},
      // Too few a page for stores through a view to cost less.
      {"a match a page", aMatchAPage(2 * kMiB), false},
      {"a match every 64 bytes", abEvery64(2 * kMiB, 2 * kMiB), true},
  };
  for (const auto& c : cases) {
    ProgramDir dir;
    dir.write("t", c.target);
    dir.write("job", "t\nab\nba\n");
    const RunResult r = dir.run({"job"}, tracingMaps(dir, Console::kMemory));
    const PerOffsetResult want = perOffsetPatch(c.target, "ab", "ba");
    std::vector<std::string> lines = {opening("job"), opening("t")};
    for (const std::int64_t at : want.offsets) lines.push_back(patchedAt(at));
    lines.push_back("Done!");
    EXPECT_EQ(0, r.status) << c.what;
    EXPECT_EQ("", firstDifference(bannerLines() + crlfLines(lines), r.out))
        << c.what;
    EXPECT_EQ("", firstDifference(want.bytes, dir.read("t"))) << c.what;
    const int maps = sharedMapsOf(dir, dir.at("t"));
    if (c.mapped) {
      EXPECT_GE(maps, 1) << c.what << ": no view of the target";
    } else {
      EXPECT_EQ(0, maps) << c.what << ": a view of the target";
    }
  }
}

// The console is a pipe the test reads, so the run waits on it a few
// thousand lines past the one the test waits for, inside the view of a
// window turned dense; a Linux process then cuts the file under the view.
// Wine raises an access violation at the first access past the new end,
// which the guard turns into the report; unguarded, it would end the
// process with wine's status for it and no report.
TEST(WindowsViews, CutUnderAViewEndsOnItsReportWithWholeReplacements) {
  if (const char* why = whySkipped()) GTEST_SKIP() << why;
  const std::string original = abEvery64(16 * kMiB, 16 * kMiB);
  const std::int64_t held_at = 10 + 64 * 16384;  // the 16385th match
  const std::int64_t cut = 3 * kMiB / 2 + 1001;
  ProgramDir dir;
  dir.write("t", original);
  dir.write("job", "t\nab\nba\n");
  RunningProgram running = dir.start({"job"}, tracingMaps(dir, Console::kPipe));
  ASSERT_TRUE(running.waitForOutput(patchedAt(held_at)));
  ASSERT_EQ(0, ::truncate(dir.at("t").c_str(), cut));
  const RunResult r = running.wait();
  const std::string what = "cut under a view";
  expectReportEnd(dir, r, "00030004", "Read past end of file", what);
  expectExactlyTheReportedPatches(original, "ab", "ba", splitLines(r.out),
                                  dir.at("t"), cut, what);
  EXPECT_GE(sharedMapsOf(dir, dir.at("t")), 1) << "no view of the target";
}

}  // namespace
}  // namespace mervane_test
