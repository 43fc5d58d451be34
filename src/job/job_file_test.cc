#include "job/job_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scratch_file.h"

namespace mervane {
namespace {

using namespace std::string_literals;

struct Values {
  std::string target, find, replace;
  bool target_cut = false, find_cut = false, replace_cut = false;
};

Values readThree(const std::string& content) {
  const ScratchFile file(content);
  JobFileReader reader(file.handle());
  JobValue a = reader.readValue(), b = reader.readValue(),
           c = reader.readValue();
  return {std::string(a.bytes.view()),
          std::string(b.bytes.view()),
          std::string(c.bytes.view()),
          a.was_cut,
          b.was_cut,
          c.was_cut};
}

TEST(JobFile, LineEndsAndValues) {
  const std::string x255(255, 'x'), x300(300, 'x');
  struct Case {
    std::string content;
    Values want;
  };
  const Case cases[] = {
      {"t\nf\nr\n", {"t", "f", "r"}},
      {"t\r\nf\r\nr\r\n", {"t", "f", "r"}},
      {"t\rf\rr\r", {"t", "f", "r"}},
      {"t\nf\r\nr", {"t", "f", "r"}},
      // LF CR is two line ends, with an empty value between them.
      {"t\n\rf\nr", {"t", "", "f"}},
      {"t\r\rf", {"t", "", "f"}},
      {"t\n\nr\n", {"t", "", "r"}},
      // A UTF-8 byte-order mark at the very start is skipped, and only there.
      {"\xEF\xBB\xBFt\nf\nr", {"t", "f", "r"}},
      {"\xEF\xBB\xBF", {"", "", ""}},
      {"\xEF\xBBt\nf", {"\xEF\xBBt", "f", ""}},
      {"t\n\xEF\xBB\xBF\nr", {"t", "\xEF\xBB\xBF", "r"}},
      // Missing lines are empty values.
      {"", {"", "", ""}},
      {"t", {"t", "", ""}},
      {"t\n", {"t", "", ""}},
      {"t\nf", {"t", "f", ""}},
      // Nothing is trimmed; NUL and high bytes are kept.
      {" t \t\nf \n\tr", {" t \t", "f ", "\tr"}},
      {"a\0b\n\0\n\xff\x80"s, {"a\0b"s, "\0"s, "\xff\x80"}},
      // Lines past the third are never part of the job.
      {"t\nf\nr\nmore\n", {"t", "f", "r"}},
      // At most 255 bytes form a value; the rest of the line is skipped.
      {x255 + "\nf\nr", {x255, "f", "r"}},
      {x255 + "y\nf\nr", {x255, "f", "r", true}},
      {x300 + "\r\nf\r\nr", {x255, "f", "r", true}},
      {"t\n" + x300 + "\r" + x300 + "\n", {"t", x255, x255, false, true, true}},
      // A CR LF split across the reader's 64 KiB buffer is one line end.
      {std::string(65535, 'x') + "\r\nf\nr", {x255, "f", "r", true}},
      {std::string(65534, 'x') + "\r\r\nf", {x255, "", "f", true}},
  };
  for (const Case& c : cases) {
    const Values got = readThree(c.content);
    const std::string input = testing::PrintToString(c.content);
    EXPECT_EQ(c.want.target, got.target) << input;
    EXPECT_EQ(c.want.find, got.find) << input;
    EXPECT_EQ(c.want.replace, got.replace) << input;
    EXPECT_EQ(c.want.target_cut, got.target_cut) << input;
    EXPECT_EQ(c.want.find_cut, got.find_cut) << input;
    EXPECT_EQ(c.want.replace_cut, got.replace_cut) << input;
  }
}

TEST(JobFile, ValuesStayEmptyPastTheEnd) {
  const ScratchFile file("only\r");
  JobFileReader reader(file.handle());
  EXPECT_EQ("only", reader.readValue().bytes.view());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(reader.readValue().bytes.empty());
}

}  // namespace
}  // namespace mervane
