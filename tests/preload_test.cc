// The tests of the positioned path run the program with a preload that
// refuses shared mappings. Where it cannot take hold (a static build, a
// loader that ignores LD_PRELOAD) the program maps as ever and those tests
// would pass for the wrong reason: the harness must fail them instead.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "harness/program_run.h"

// The static program's registration of the suite says so.
#ifndef MERVANE_E2E_STATIC
#define MERVANE_E2E_STATIC 0
#endif

namespace mervane_test {
namespace {

// The harness tells a static program by its having no program interpreter.
// Were it to take the dynamic one for static, every test that needs a
// preload would skip unseen; the other way round, each would fail.
TEST(Preload, HarnessTellsAStaticProgramFromADynamicOne) {
  EXPECT_EQ(MERVANE_E2E_STATIC != 0, systemFacts().linked_statically);
  EXPECT_EQ(systemFacts().linked_statically,
            whyNoPreloadReachesTheProgram() != nullptr);
}

TEST(Preload, RunWhereItCannotTakeHoldFailsItsTest) {
  MERVANE_SKIP_WHERE_NO_PRELOAD_REACHES();
  if (systemFacts().windows)
    GTEST_SKIP() << "no preload reaches the Windows build under wine";
  ProgramDir dir;
  dir.write("job", "t\nab\nba\n");
  dir.write("t", "xxab");
  // The same run with the preload dropped on the way, as a static build
  // never reads it. (An emulator passes it in its own variable.)
  RunSetup dropped = through(ForcedStore::kPositioned);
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
  const RunResult held = dir.run({"job"}, through(ForcedStore::kPositioned));
  EXPECT_EQ(0, held.status);
  EXPECT_EQ("xxba", dir.read("t"));
}

}  // namespace
}  // namespace mervane_test
