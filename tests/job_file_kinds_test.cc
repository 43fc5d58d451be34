// End-to-end tests of job files as other programs write them, and of job
// files that are not plain files: UTF-16 text as Windows PowerShell writes
// it, and a FIFO whose writer sends the first bytes in pieces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "harness/expected_text.h"
#include "harness/program_run.h"

namespace mervane_test {
namespace {

// The bytes of a UTF-16 job file of `units`, with its byte-order mark.
std::string utf16File(std::u16string_view units, bool big_endian) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t unit : units) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

// The name and both strings are the UTF-8 form of what was typed: so is the
// Hex lines are ASCII in any encoding: PowerShell's UTF-16 means the bytes
// the digits say, not their UTF-8 form.
TEST(Utf16JobFile, HexLinesMeanTheirBytes) {
  ProgramDir dir;
  dir.write("job", utf16File(u"t\r\nE9 ??\r\n90 90\r\n", false));
  dir.write("t", "caf\xE9!");
  const RunResult r = dir.run({"--hex", "job"});
  EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t"),
                                       patchedAt(3), "Done!"}),
            r.out);
  EXPECT_EQ("caf\x90\x90", dir.read("t"));
}

// target's name on disk, and so are the bytes patched.
TEST(Utf16JobFile, ReadsAsItsUtf8TextInEitherByteOrder) {
  for (const bool big_endian : {false, true}) {
    ProgramDir dir;
    dir.write("job", utf16File(u"t\u00E4rget\r\nw\u00F6rld\r\nW\u00D6RLD\r\n",
                               big_endian));
    dir.write("t\xC3\xA4rget", "hello w\xC3\xB6rld!");
    const RunResult r = dir.run({"job"});
    const std::string what = big_endian ? "big-endian" : "little-endian";
    EXPECT_EQ(
        bannerLines() + crlfLines({opening("job"), opening("t\xC3\xA4rget"),
                                   "Patched at 6 byte.", "Done!"}),
        r.out)
        << what;
    EXPECT_EQ(r.out, dir.log()) << what;
    EXPECT_EQ(0, r.status) << what;
    EXPECT_EQ("hello W\xC3\x96RLD!", dir.read("t\xC3\xA4rget")) << what;
  }
}

// Text that does not decode is not the user's: the run ends as for a name
// that names no file, even where a file of the name shown exists, and the
// console shows U+FFFD where the raw units were. The bounds are on the
// UTF-8 form, which may be longer than the characters are many.
TEST(Utf16JobFile, RefusedJobsLeaveEveryFileAlone) {
  const std::string shown = "t\xEF\xBF\xBD";  // "t" and U+FFFD
  const std::u16string high = u"\xD800", low = u"\xDC00";
  std::string a128;  // 128 characters, 256 bytes
  for (int i = 0; i < 128; ++i) a128 += "\xC3\xA4";
  const struct {
    const char* what;
    std::string job;
    std::vector<std::string> want;  // after the job file's opening line
  } cases[] = {
      {"unpaired surrogate in the name",
       utf16File(u"t" + high + u"\nab\nba\n", false),
       {opening(shown), "File not found!"}},
      {"unpaired surrogate in the find string",
       utf16File(u"t\n" + low + u"b\nwxyz\n", false),
       {opening("t"), "File not found!"}},
      {"odd byte count",
       utf16File(u"t\nab\nba", true) + "a",
       {opening("t"), "File not found!"}},
      {"name of 128 characters in 256 bytes",
       utf16File(std::u16string(128, u'\u00E4') + u"\nab\nba\n", false),
       {("Opening \"" + a128).substr(0, 255), "File name too long!"}},
  };
  for (const auto& c : cases) {
    ProgramDir dir;
    dir.write("job", c.job);
    // Either could be patched, were the text taken for what it shows.
    const std::string content =
        "ab\xEF\xBF\xBD"
        "b";
    dir.write("t", content);
    dir.write(shown, content);
    const RunResult r = dir.run({"job"});
    std::vector<std::string> want = {opening("job")};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(bannerLines() + crlfLines(want), r.out) << c.what;
    EXPECT_EQ(r.out, dir.log()) << c.what;
    EXPECT_EQ(1, r.status) << c.what;
    EXPECT_EQ(content, dir.read("t")) << c.what;
    EXPECT_EQ(content, dir.read(shown)) << c.what;
  }
}

// The reader waits until a byte-order mark could be whole: a FIFO's writer
// sends its first byte alone, and the rest only once the program has taken
// that byte.
TEST(FifoJobFile, MarkSentInPiecesIsStillSkipped) {
  if (systemFacts().windows)
    GTEST_SKIP() << "wine finds no attributes of a FIFO: the job file would "
                    "be \"File not found!\"";
  const struct {
    const char* what;
    std::string first, rest;
  } cases[] = {
      {"UTF-8", "\xEF", "\xBB\xBFt\nab\nba\n"},
      {"UTF-16", "\xFF", utf16File(u"t\nab\nba\n", false).substr(1)},
  };
  for (const auto& c : cases) {
    ProgramDir dir;
    ASSERT_EQ(0, ::mkfifo(dir.at("job").c_str(), 0644));
    // Opened for both ways, so that neither this open nor the program's
    // waits for the other end.
    const int fifo = ::open(dir.at("job").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    dir.write("t", "xab");
    ASSERT_EQ(1, ::write(fifo, c.first.data(), c.first.size()));
    RunningProgram running = dir.start({"job"});
    int unread = 1;
    for (int waited_ms = 0; waited_ms < 10000 && unread > 0; ++waited_ms) {
      ASSERT_EQ(0, ::ioctl(fifo, FIONREAD, &unread));
      if (unread > 0) ::usleep(1000);
    }
    ASSERT_EQ(0, unread) << c.what << ": the program never read the first byte";
    ASSERT_EQ(static_cast<ssize_t>(c.rest.size()),
              ::write(fifo, c.rest.data(), c.rest.size()));
    ::close(fifo);
    const RunResult r = running.wait();
    EXPECT_EQ(bannerLines() + crlfLines({opening("job"), opening("t"),
                                         "Patched at 1 byte.", "Done!"}),
              r.out)
        << c.what;
    EXPECT_EQ("xba", dir.read("t")) << c.what;
  }
}

}  // namespace
}  // namespace mervane_test
