#include "patch/byte_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace mervane {
namespace {

std::size_t naiveFind(const std::string& hay, const std::string& needle,
                      std::size_t from) {
  for (std::size_t p = from; p + needle.size() <= hay.size(); ++p)
    if (hay.compare(p, needle.size(), needle) == 0) return p;
  return ByteSearcher::kNotFound;
}

std::string randomBytes(std::mt19937& rng, std::size_t length,
                        std::string_view alphabet) {
  std::string s(length, '\0');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

// Every occurrence, found by repeated calls from one past the last hit, must
// equal the naive scan's.
TEST(ByteSearch, AgreesWithNaiveScanOnGeneratedInputs) {
  std::mt19937 rng(7);
  const std::string alphabets[] = {"a", "ab", "abc",
                                   std::string("\0\x01\xff", 3)};
  for (int round = 0; round < 3000; ++round) {
    const std::string& alphabet = alphabets[round % 4];
    const std::size_t lengths[] = {1, 2, 3, 4, 5, 8, 16, 31, 32, 33, 64, 255};
    const std::size_t n = lengths[rng() % std::size(lengths)];
    const std::string needle = randomBytes(rng, n, alphabet);
    std::string hay = randomBytes(rng, rng() % 600, alphabet);
    // Plant a few whole copies so long needles are found too.
    for (int k = 0; k < 3 && hay.size() >= n; ++k)
      hay.replace(rng() % (hay.size() - n + 1), n, needle);

    const ByteSearcher searcher(needle);
    std::size_t from = rng() % 4;
    for (;;) {
      const std::size_t want = naiveFind(hay, needle, from);
      const std::size_t got = searcher.find(hay.data(), hay.size(), from);
      ASSERT_EQ(want, got) << "needle " << testing::PrintToString(needle)
                           << " hay " << testing::PrintToString(hay) << " from "
                           << from;
      if (got == ByteSearcher::kNotFound) break;
      from = got + 1;
    }
  }
}

TEST(ByteSearch, NeverReadsOrReportsPastTheLength) {
  const std::string hay = "xxabab";
  const ByteSearcher searcher("ab");
  EXPECT_EQ(2u, searcher.find(hay.data(), 4, 0));
  EXPECT_EQ(ByteSearcher::kNotFound, searcher.find(hay.data(), 5, 3));
  EXPECT_EQ(ByteSearcher::kNotFound, searcher.find(hay.data(), 6, 6));
  EXPECT_EQ(ByteSearcher::kNotFound, searcher.find(hay.data(), 6, 100));
}

}  // namespace
}  // namespace mervane
