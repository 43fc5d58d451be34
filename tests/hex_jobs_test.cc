// End-to-end tests of --hex jobs: strings written as hex bytes, `??` a
// wildcard in either string, and the refusals of bad hex.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/expected_text.h"
#include "harness/per_offset_model.h"
#include "harness/program_run.h"

namespace mervane_test {
namespace {

using namespace std::string_literals;

// The console a run that patched at `offsets` writes, for the job file
// "job" and the target "t".
std::string patchedConsole(const std::vector<std::int64_t>& offsets) {
  std::vector<std::string> lines = {opening("job"), opening("t")};
  for (const std::int64_t offset : offsets) lines.push_back(patchedAt(offset));
  lines.push_back("Done!");
  return bannerLines() + crlfLines(lines);
}

// The bytes no job file could hold before: CR and LF.
TEST(HexJob, PatchesCrLfBytes) {
  ProgramDir dir;
  dir.write("job", "t\r\n0D 0a\r\n0A0d\r\n");
  dir.write("t", "one\r\ntwo\r\n");
  const RunResult r = dir.run({"--hex", "job"});
  EXPECT_EQ(patchedConsole({3, 8}), r.out);
  EXPECT_EQ(r.out, dir.log());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("one\n\rtwo\n\r", dir.read("t"));
}

// A hex job without wildcards is the job of its raw bytes.
TEST(HexJob, WithoutWildcardsIsTheJobOfItsBytes) {
  ProgramDir hex, raw;
  hex.write("job", "t\n61 62\n62 61\n");
  raw.write("job", "t\nab\nba\n");
  for (const ProgramDir* dir : {&hex, &raw}) dir->write("t", "abb--ab\0ab"s);
  const RunResult h = hex.run({"--hex", "job"});
  const RunResult r = raw.run({"job"});
  EXPECT_EQ(r.out, h.out);
  EXPECT_EQ(patchedConsole({0, 1, 5, 8}), h.out);
  EXPECT_EQ(raw.read("t"), hex.read("t"));
}

// Every refusal of a hex job, before the target is opened (a lock held on
// it would end the run with "Access denied"), in the order of the checks.
TEST(HexJob, RefusesBadHexAndBadStrings) {
  std::string hex255, hex256;
  for (int i = 0; i < 255; ++i) hex255 += "61 ";
  hex256 = hex255 + "61";
  struct Case {
    std::string job;
    std::string last_line;
  };
  const Case cases[] = {
      {"t\n61 6\n62 62\n", "Bad hex in line 2 at byte 4!"},
      {"t\n61 62\n62 6g\n", "Bad hex in line 3 at byte 5!"},
      {"t\n61 ?\n62 62\n", "Bad hex in line 2 at byte 4!"},
      // Line 2 is checked before line 3, and bad hex before the lengths.
      {"t\nx\ny 1\n", "Bad hex in line 2 at byte 1!"},
      {"t\n61\n62 ZZ 63\n", "Bad hex in line 3 at byte 4!"},
      {"t\n61 62\n62\n", "Strings must be same size!"},
      {"t\n\n\n", "Strings must be 1 to 255 bytes long!"},
      {"t\n" + hex256 + "\n" + hex256 + "\n",
       "Strings must be 1 to 255 bytes long!"},
      {"t\n?? ??\n61 62\n",
       "Find string must hold a byte that is not a "
       "wildcard!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job.substr(0, 40));
    ProgramDir dir;
    dir.write("job", c.job);
    dir.write("t", "aaaa");
    HeldLock lock(dir.at("t"));
    const RunResult r = dir.run({"--hex", "job"});
    EXPECT_EQ(
        bannerLines() + crlfLines({opening("job"), opening("t"), c.last_line}),
        r.out);
    EXPECT_EQ(r.out, dir.log());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("aaaa", dir.read("t"));
  }
  // 255 bytes are a string.
  ProgramDir dir;
  dir.write("job", "t\n" + hex255 + "\n" + hex255 + "\n");
  dir.write("t", std::string(256, 'a'));
  EXPECT_EQ(patchedConsole({0, 1}), dir.run({"--hex", "job"}).out);
}

// The command line: a job file named like the option is reached after
// "--", and an option after the job file's name is ignored, so the hex
// text is taken as the bytes it is: the hazard the README warns of.
TEST(HexJob, OnlyAnOptionBeforeTheJobFileMakesAHexJob) {
  ProgramDir dir;
  dir.write("--hex", "t\n41\n42\n");
  dir.write("t", "A41");
  RunResult r = dir.run({"--", "--hex"});
  EXPECT_EQ(bannerLines() + crlfLines({opening("--hex"), opening("t"),
                                       patchedAt(1), "Done!"}),
            r.out);
  EXPECT_EQ("A42", dir.read("t"));
  dir.write("job", "t\n41\n43\n");
  dir.write("t", "A41");
  r = dir.run({"job", "--hex"});
  EXPECT_EQ(patchedConsole({1}), r.out);
  EXPECT_EQ("A43", dir.read("t"));
  dir.write("t", "A41");
  r = dir.run({"--hex", "job"});
  EXPECT_EQ(patchedConsole({0}), r.out);
  EXPECT_EQ("C41", dir.read("t"));
}

// Wildcards over overlapping and cascading matches, against the per-offset
// model, with each way of storing: `??` in the find string matches any
// byte, in the replace string leaves the byte as it is.
class HexWildcards : public ForcedStoreTest {};

TEST_P(HexWildcards, AgreeWithThePerOffsetModel) {
  struct Case {
    std::string find_hex, replace_hex;
    std::string find, replace;  // the same, `?` for a wildcard
    std::string target;
  };
  const Case cases[] = {
      {"62 ?? 61", "61 ?? 62", "b?a", "a?b", "bxabxa-bbab-b\ra"},
      {"61 ??", "?? 61", "a?", "?a", "aaaaab"},
      {"?? 62", "62 ??", "?b", "b?", "abababba"},
      {"61 ?? ?? 64", "41 ?? 5a ??", "a??d", "A?Z?", "abcdaxydad"},
      {"0d ??", "?? 0a", "\r?", "?\n", "a\r\rb\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.find_hex);
    const PerOffsetResult want = perOffsetPatch(
        c.target, wildcardString(c.find), wildcardString(c.replace));
    ASSERT_FALSE(want.offsets.empty());
    ProgramDir dir;
    dir.write("job", "t\n" + c.find_hex + "\n" + c.replace_hex + "\n");
    dir.write("t", c.target);
    const RunResult r = dir.run({"--hex", "job"}, through(GetParam()));
    EXPECT_EQ(patchedConsole(want.offsets), r.out);
    EXPECT_EQ(r.out, dir.log());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(want.bytes, dir.read("t"));
  }
}

INSTANTIATE_TEST_SUITE_P(StoreMethods, HexWildcards,
                         testing::ValuesIn(forcedStoresOfTheSystem()),
                         forcedStoreName);

// A match with wildcards across the edge of the 16 MiB window in which it
// starts, and one at the file's end, as the program chooses its way.
TEST(HexJob, WildcardMatchAcrossAWindowsEdge) {
  constexpr std::size_t kWindow = std::size_t{16} << 20;
  std::string target(kWindow + 4096, '.');
  target.replace(kWindow - 3, 6, "AxyzqB");
  target.replace(target.size() - 6, 6, "AabcdB");
  const PerOffsetResult want = perOffsetPatch(target, wildcardString("A????B"),
                                              wildcardString("a?Z??b"));
  ASSERT_EQ(2u, want.offsets.size());
  ProgramDir dir;
  dir.write("job", "t\n41 ?? ?? ?? ?? 42\n61 ?? 5A ?? ?? 62\n");
  dir.write("t", target);
  const RunResult r = dir.run({"--hex", "job"});
  EXPECT_EQ(patchedConsole(want.offsets), r.out);
  EXPECT_EQ("", firstDifference(want.bytes, dir.read("t")));
}

}  // namespace
}  // namespace mervane_test
