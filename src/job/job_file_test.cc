#include "job/job_file.h"

#include <gtest/gtest.h>

#include <string>

#include "unit_support/scratch_file.h"

namespace mervane {
namespace {

using namespace std::string_literals;

struct Values {
  std::string target{}, find{}, replace{};
  bool target_cut = false, find_cut = false, replace_cut = false;
  bool target_bad = false, find_bad = false, replace_bad = false;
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
          c.was_cut,
          a.undecodable,
          b.undecodable,
          c.undecodable};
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
      // Half a UTF-16 mark is no mark.
      {"\xFF", {"\xFF", "", ""}},
      {"\xFEt\nf", {"\xFEt", "f", ""}},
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
    EXPECT_FALSE(got.target_bad || got.find_bad || got.replace_bad) << input;
  }
}

// The bytes of a UTF-16 job file of `units`, with its byte-order mark.
std::string utf16File(std::u16string_view units, bool big_endian = false) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t unit : units) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

// A UTF-16 file gives the values its text would give saved as UTF-8.
TEST(JobFile, Utf16TextReadsAsItsUtf8Form) {
  const std::u16string a127(127, u'\u00E4');
  const std::string utf8_a127 = [] {
    std::string s;
    for (int i = 0; i < 127; ++i) s += "\xC3\xA4";
    return s;
  }();
  struct Case {
    std::u16string text;
    Values want;
  };
  const Case cases[] = {
      // What PowerShell 5.1 writes: CR LF after every line.
      {u"t\r\nf\r\nr\r\n", {"t", "f", "r"}},
      {u"t\nf\rr", {"t", "f", "r"}},
      {u"t\n\rf\nr", {"t", "", "f"}},
      {u"", {"", "", ""}},
      {u"t", {"t", "", ""}},
      // Two, three and four bytes in UTF-8; NUL is kept as in any file.
      {u"t\u00E4\n\u20AC\n\U0001F600",
       {"t\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}},
      {u"a\0b\nf\nr"s, {"a\0b"s, "f", "r"}},
      // The last character of each length, and the first of the longer.
      {u"\u007F\u0080\n\u07FF\u0800\n\uFFFF",
       {"\x7F\xC2\x80", "\xDF\xBF\xE0\xA0\x80", "\xEF\xBF\xBF"}},
      {u"\U00010000\n\U0010FFFF\n\uD7FF\uE000",
       {"\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80"}},
      // Units that hold the byte 0A or 0D are no line ends.
      {u"\u010A\u0D0A\u0A0D\nf", {"\xC4\x8A\xE0\xB4\x8A\xE0\xA8\x8D", "f", ""}},
      // Only the first mark is one; a second is text.
      {u"\uFEFFt\nf", {"\xEF\xBB\xBFt", "f", ""}},
      // The 255-byte bound is on the UTF-8 form, cut inside a character.
      {a127 + u"a\nf\nr", {utf8_a127 + "a", "f", "r"}},
      {a127 + u"\u00E4\nf\nr", {utf8_a127 + "\xC3", "f", "r", true}},
      {u"t\n" + std::u16string(300, u'x') + u"\r\nr",
       {"t", std::string(255, 'x'), "r", false, true}},
  };
  for (const Case& c : cases) {
    for (const bool big_endian : {false, true}) {
      const std::string content = utf16File(c.text, big_endian);
      const Values got = readThree(content);
      const std::string input = testing::PrintToString(content);
      EXPECT_EQ(c.want.target, got.target) << input;
      EXPECT_EQ(c.want.find, got.find) << input;
      EXPECT_EQ(c.want.replace, got.replace) << input;
      EXPECT_EQ(c.want.target_cut, got.target_cut) << input;
      EXPECT_EQ(c.want.find_cut, got.find_cut) << input;
      EXPECT_EQ(c.want.replace_cut, got.replace_cut) << input;
      EXPECT_FALSE(got.target_bad || got.find_bad || got.replace_bad) << input;
    }
  }
}

// An unpaired surrogate, or a last byte without its pair, marks the value it
// falls in, and stands there as U+FFFD; the units around it keep their
// meaning, line ends included.
TEST(JobFile, Utf16UnitsThatDoNotDecodeMarkTheirValue) {
  const std::string bad = "\xEF\xBF\xBD";
  const std::u16string high = u"\xD800", low = u"\xDC00";
  const std::u16string last_high = u"\xDBFF", last_low = u"\xDFFF";
  struct Case {
    std::string content;
    Values want;
  };
  const Case cases[] = {
      {utf16File(u"t" + high + u"\nf\nr"),
       {.target = "t" + bad, .find = "f", .replace = "r", .target_bad = true}},
      {utf16File(u"t\n" + low + u"f\nr"),
       {.target = "t", .find = bad + "f", .replace = "r", .find_bad = true}},
      {utf16File(u"t\nf\n" + high + u"x"),
       {.target = "t", .find = "f", .replace = bad + "x", .replace_bad = true}},
      // The ends of the surrogate ranges, alone.
      {utf16File(u"t" + last_high + u"x\nf"),
       {.target = "t" + bad + "x", .find = "f", .target_bad = true}},
      {utf16File(u"t\n" + last_low + u"\nr"),
       {.target = "t", .find = bad, .replace = "r", .find_bad = true}},
      // A high surrogate before a line end leaves the line end to end it.
      {utf16File(u"t" + high + u"\r\nf\nr"),
       {.target = "t" + bad, .find = "f", .replace = "r", .target_bad = true}},
      {utf16File(u"t" + high + high + low + u"\nf"),
       {.target = "t" + bad + "\xF0\x90\x80\x80",
        .find = "f",
        .target_bad = true}},
      {utf16File(u"t\nf\nr" + high),
       {.target = "t", .find = "f", .replace = "r" + bad, .replace_bad = true}},
      // An odd number of bytes: the last one has no pair.
      {utf16File(u"t\nf\nr") + "x",
       {.target = "t", .find = "f", .replace = "r" + bad, .replace_bad = true}},
      {utf16File(u"t") + "x", {.target = "t" + bad, .target_bad = true}},
      {utf16File(u"t" + high) + "x",
       {.target = "t" + bad + bad, .target_bad = true}},
      {utf16File(u"t\r") + "x", {.target = "t", .find = bad, .find_bad = true}},
      // In the part of a long line that is skipped, too.
      {utf16File(u"t\n" + std::u16string(300, u'x') + low + u"\nr"),
       {.target = "t",
        .find = std::string(255, 'x'),
        .replace = "r",
        .find_cut = true,
        .find_bad = true}},
  };
  for (const Case& c : cases) {
    const Values got = readThree(c.content);
    const std::string input = testing::PrintToString(c.content);
    EXPECT_EQ(c.want.target, got.target) << input;
    EXPECT_EQ(c.want.find, got.find) << input;
    EXPECT_EQ(c.want.replace, got.replace) << input;
    EXPECT_EQ(c.want.find_cut, got.find_cut) << input;
    EXPECT_EQ(c.want.target_bad, got.target_bad) << input;
    EXPECT_EQ(c.want.find_bad, got.find_bad) << input;
    EXPECT_EQ(c.want.replace_bad, got.replace_bad) << input;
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
