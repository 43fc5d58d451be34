#include "job/job_file.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

#include "unit_support/scratch_file.h"

namespace mervane {
namespace {

using namespace std::string_literals;

// The three values read from a job file, and how each ended.
struct Values {
  std::string target{}, find{}, replace{};
  bool target_cut = false, find_cut = false, replace_cut = false;
  bool target_bad = false, find_bad = false, replace_bad = false;

  bool operator==(const Values&) const = default;
};

// Prints the bytes of each value escaped, and only the marks that are set.
void PrintTo(const Values& v, std::ostream* out) {
  *out << "{" << testing::PrintToString(v.target) << ", "
       << testing::PrintToString(v.find) << ", "
       << testing::PrintToString(v.replace);
  const std::pair<bool, const char*> marks[] = {
      {v.target_cut, "target_cut"},   {v.find_cut, "find_cut"},
      {v.replace_cut, "replace_cut"}, {v.target_bad, "target_bad"},
      {v.find_bad, "find_bad"},       {v.replace_bad, "replace_bad"}};
  for (const auto& [set, name] : marks)
    if (set) *out << ", " << name;
  *out << "}";
}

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
  for (const Case& c : cases)
    EXPECT_EQ(c.want, readThree(c.content))
        << testing::PrintToString(c.content);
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
      EXPECT_EQ(c.want, readThree(content)) << testing::PrintToString(content);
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
  for (const Case& c : cases)
    EXPECT_EQ(c.want, readThree(c.content))
        << testing::PrintToString(c.content);
}

TEST(JobFile, ValuesStayEmptyPastTheEnd) {
  const ScratchFile file("only\r");
  JobFileReader reader(file.handle());
  EXPECT_EQ("only", reader.readValue().bytes.view());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(reader.readValue().bytes.empty());
}

// Hex lines: what each decodes to, or where its first bad byte is.
struct Hex {
  std::string bytes;  // `?` stands for a wildcard's 0 and its fixed 0
  bool cut = false;
  std::size_t bad_at = 0;
  friend bool operator==(const Hex&, const Hex&) = default;
  friend void PrintTo(const Hex& h, std::ostream* out) {
    *out << testing::PrintToString(h.bytes) << " cut " << h.cut << " bad at "
         << h.bad_at;
  }
};

Hex hexOf(const HexValue& v) {
  std::string bytes(v.bytes.view());
  for (std::size_t i = 0; i < v.fixed.size(); ++i)
    if (v.fixed.view()[i] == '\0') bytes[i] = '?';
  // A wildcard always has 0 as its byte, and a string without one no mask.
  for (std::size_t i = 0; i < v.fixed.size(); ++i)
    EXPECT_TRUE(v.fixed.view()[i] == '\xFF' ||
                (v.fixed.view()[i] == '\0' && v.bytes.view()[i] == '\0'));
  EXPECT_TRUE(v.fixed.empty() ||
              v.fixed.view().find('\0') != std::string::npos);
  EXPECT_TRUE(v.fixed.empty() || v.fixed.size() == v.bytes.size());
  return {bytes, v.was_cut, v.bad_at};
}

Hex readHexLine(const std::string& content) {
  const ScratchFile file(content);
  JobFileReader reader(file.handle());
  reader.readValue();
  return hexOf(reader.readHexValue());
}

TEST(JobFile, HexLines) {
  std::string hex255, hex256, spaced255;
  for (int i = 0; i < 255; ++i) hex255 += "ab";
  hex256 = hex255 + "CD";
  for (int i = 0; i < 255; ++i) spaced255 += "\t?? ";
  struct Case {
    std::string line;
    Hex want;
  };
  const Case cases[] = {
      {"0d0a", {"\r\n"}},
      {"0D0A", {"\r\n"}},
      {"fF Ee\t00", {"\xFF\xEE\0"s}},
      {"  41 42  ", {"AB"}},
      {"41??43", {"A?C"}},
      {"?? 41", {"?A"}},
      {"41 ??", {"A?"}},
      {"????", {"??"}},  // wildcards alone: refused by the job stage
      {"", {""}},
      {" \t ", {""}},
      // An odd digit, at the end or before a blank.
      {"414", {"A", false, 3}},
      {"4 1", {"", false, 1}},
      {"41 4 42", {"A", false, 4}},
      // A stray character is reported where it stands.
      {"41 4x", {"A", false, 5}},
      {"41,42", {"A", false, 3}},
      {"0x41", {"", false, 2}},
      {"41\x80"
       "42"s,
       {"A", false, 3}},
      // A single `?`, or one paired with a digit.
      {"41 ?", {"A", false, 4}},
      {"?4", {"", false, 1}},
      {"4?", {"", false, 1}},
      {"??? 41", {"?", false, 3}},
      // 255 bytes at most, however many blanks stand between them.
      {hex255, {std::string(255, '\xAB')}},
      {spaced255, {std::string(255, '?')}},
      {hex256, {std::string(255, '\xAB'), true}},
      // Bad hex past the 256th byte is still found.
      {hex256 + "g", {std::string(255, '\xAB'), true, 513}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(c.want, readHexLine("t\n" + c.line + "\n"));
    EXPECT_EQ(c.want, readHexLine("t\r\n" + c.line + "\r\nnext"));
    EXPECT_EQ(c.want, readHexLine("t\r" + c.line));
  }
}

// Hex lines in a UTF-16 file, as PowerShell writes it: hex digits are
// ASCII, so they mean the same bytes, and a position counts characters.
TEST(JobFile, HexLinesOfAUtf16File) {
  for (const bool big_endian : {false, true}) {
    const ScratchFile file(
        utf16File(u"t\r\n0D 0a ??\r\n\u00E441\r\n", big_endian));
    JobFileReader reader(file.handle());
    EXPECT_EQ("t", std::string(reader.readValue().bytes.view()));
    EXPECT_EQ(Hex({"\r\n?"}), hexOf(reader.readHexValue()));
    // U+00E4 is two bytes of UTF-8, and one bad character.
    EXPECT_EQ(Hex({"", false, 1}), hexOf(reader.readHexValue()));
  }
}

}  // namespace
}  // namespace mervane
