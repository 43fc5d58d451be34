/*
 * Checks the 255-byte bound and byte-exact equality by building values through the constructor, +=
 * and +, then comparing them or their view().
 */
#include "base/bounded_string.h"

#include <gtest/gtest.h>

#include <string>

namespace mervane {
namespace {

using namespace std::string_literals;

TEST(BoundedString, KeepsEveryByteValueIncludingNul) {
  // The s suffix keeps what follows the NUL; a plain literal would convert to just "a".
  const std::string bytes = "a\0b\r\n\xff"s;
  BoundedString s(bytes);
  EXPECT_EQ(6u, s.size());
  EXPECT_EQ(bytes, std::string(s.view()));
}

TEST(BoundedString, CutsAt255OnConstructionAndAppend) {
  struct Case {
    std::size_t first, second, want;
  };
  for (const Case& c :
       {Case{255, 0, 255}, Case{256, 0, 255}, Case{300, 10, 255},
        Case{200, 55, 255}, Case{200, 56, 255}, Case{100, 100, 200}}) {
    BoundedString s(std::string(c.first, 'x'));
    s += std::string(c.second, 'y');
    std::string want = std::string(std::min<std::size_t>(c.first, 255), 'x');
    // For 200 and 56 this adds 55 'y'; for 300 and 10 it adds none.
    want += std::string(c.want - want.size(), 'y');
    EXPECT_EQ(want, std::string(s.view())) << c.first << "+" << c.second;
    EXPECT_EQ(c.want == 255, s.full());
  }
}

TEST(BoundedString, EqualityIsOverLengthAndEveryByte) {
  EXPECT_EQ(BoundedString("ab"), BoundedString("ab"));
  // The right side holds three bytes, differing only by its trailing NUL.
  EXPECT_FALSE(BoundedString("ab") == BoundedString("ab\0"s));
  EXPECT_FALSE(BoundedString("ab") == BoundedString("aB"));
  EXPECT_EQ(BoundedString(), BoundedString(""));
  // Bytes past the bound never take part in a comparison.
  EXPECT_EQ(BoundedString(std::string(255, 'x') + "a"),
            BoundedString(std::string(255, 'x') + "b"));
}

TEST(BoundedString, ConcatenationCutsTheComposedLine) {
  BoundedString line =
      BoundedString("Opening \"") + std::string(250, 'n') + "\"...";
  // The prefix takes 9 bytes, leaving room for 246 of the 250 'n' and none for the closing quote
  // and dots.
  EXPECT_EQ(255u, line.size());
  EXPECT_EQ("Opening \"" + std::string(246, 'n'), std::string(line.view()));
}

}  // namespace
}  // namespace mervane
