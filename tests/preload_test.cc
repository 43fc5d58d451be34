// The tests of the positioned path run the program with a preload that
// refuses shared mappings. Where it cannot take hold (a static build, a
// loader that ignores LD_PRELOAD) the program maps as ever and those tests
// would pass for the wrong reason: the harness must fail them instead.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "support/program_run.h"

namespace mervane_test {
namespace {

TEST(Preload, RunWhereItCannotTakeHoldFailsItsTest) {
  if (systemFacts().windows)
    GTEST_SKIP() << "no preload: the Windows build never maps";
  ProgramDir dir;
  dir.write("job", "t\nab\nba\n");
  dir.write("t", "xxab");
  // The same run with the preload dropped on the way, as a static build
  // never reads it. (An emulator passes it in its own variable.)
  RunOptions dropped = through(StoreMethod::kPositioned);
  dropped.wrapper = {"env", "-u", "LD_PRELOAD", "-u", "QEMU_SET_ENV"};
  testing::TestPartResultArray failures;
  RunResult r;
  {
    testing::ScopedFakeTestPartResultReporter intercept(
        testing::ScopedFakeTestPartResultReporter::
            INTERCEPT_ONLY_CURRENT_THREAD,
        &failures);
    r = dir.run({"job"}, dropped);
  }
  EXPECT_EQ(0, r.status);
  ASSERT_EQ(1, failures.size());
  EXPECT_NE(std::string::npos,
            std::string(failures.GetTestPartResult(0).message())
                .find("did not take hold"));

  // Where it holds, the run passes and the file is patched without a map.
  dir.write("t", "xxab");
  const RunResult held = dir.run({"job"}, through(StoreMethod::kPositioned));
  EXPECT_EQ(0, held.status);
  EXPECT_EQ("xxba", dir.read("t"));
}

}  // namespace
}  // namespace mervane_test
