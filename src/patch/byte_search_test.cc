#include "patch/byte_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "unit_support/guarded_page.h"

namespace mervane {
namespace {

using namespace std::string_literals;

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

// The automatic choice and every method that can be forced.
std::vector<ByteSearcher::Kernel> allKernels(std::size_t n) {
  std::vector<ByteSearcher::Kernel> kernels = ByteSearcher::kernelsFor(n);
  kernels.push_back(ByteSearcher::Kernel::kAuto);
  return kernels;
}

// Every occurrence, found by repeated calls from one past the last hit, must
// equal the naive scan's, for every kernel. Haystack lengths run over the
// SIMD widths so that every tail length is met.
TEST(ByteSearch, EveryKernelAgreesWithNaiveScan) {
  std::mt19937 rng(7);
  const std::string alphabets[] = {"a", "ab", "abc",
                                   std::string("\0\x01\xff", 3)};
  const std::size_t lengths[] = {1,  2,  3,  4,  5,  8,  15,
                                 16, 17, 31, 32, 33, 64, 255};
  for (int round = 0; round < 3000; ++round) {
    const std::string& alphabet = alphabets[round % 4];
    const std::size_t n = lengths[rng() % std::size(lengths)];
    const std::string needle = randomBytes(rng, n, alphabet);
    std::string hay = randomBytes(
        rng, n + rng() % 200 + static_cast<std::size_t>(round % 3) * 300,
        alphabet);
    // Plant a few whole copies so long needles are found too.
    for (int k = 0; k < 3 && hay.size() >= n; ++k)
      hay.replace(rng() % (hay.size() - n + 1), n, needle);
    const std::size_t start = rng() % 4;

    for (ByteSearcher::Kernel kernel : allKernels(n)) {
      ByteSearcher searcher(needle, kernel);
      for (std::size_t from = start;;) {
        const std::size_t want = naiveFind(hay, needle, from);
        const std::size_t got = searcher.find(hay.data(), hay.size(), from);
        ASSERT_EQ(want, got) << ByteSearcher::kernelName(kernel) << " needle "
                             << testing::PrintToString(needle) << " hay "
                             << testing::PrintToString(hay) << " from " << from;
        if (got == ByteSearcher::kNotFound) break;
        from = got + 1;
      }
    }
  }
}

// Two-Way's memory of a matched prefix and its shifts by the period are
// met where needle and haystack repeat one short period, with the
// haystack's copies broken now and then: needles around the vector widths
// meet every tail of the vector steps, and a changed byte in the needle
// makes it not quite periodic. Every linear search must agree with the
// naive scan on every match.
TEST(ByteSearch, LinearSearchesAgreeOnNearlyPeriodicInputs) {
  std::mt19937 rng(5);
  const std::size_t lengths[] = {15, 16, 17, 31, 32, 33, 47, 64, 65, 100, 255};
  std::vector<ByteSearcher::Kernel> linear;
  for (ByteSearcher::Kernel kernel : ByteSearcher::kernelsFor(2))
    if (ByteSearcher::isLinear(kernel)) linear.push_back(kernel);
  for (int round = 0; round < 1500; ++round) {
    const std::string period = randomBytes(rng, 1 + rng() % 12, "ab");
    const std::size_t n = lengths[rng() % std::size(lengths)];
    std::string needle;
    while (needle.size() < n + period.size()) needle += period;
    needle = needle.substr(rng() % period.size(), n);
    if (round % 3 == 0) needle[rng() % n] ^= 3;
    std::string hay;
    while (hay.size() < 2000) hay += period;
    for (int k = 0; k < 8; ++k) hay[rng() % hay.size()] ^= 1;
    if (round % 2 == 0) hay.replace(rng() % (hay.size() - n), n, needle);
    for (ByteSearcher::Kernel kernel : linear) {
      ByteSearcher searcher(needle, kernel);
      for (std::size_t from = rng() % 3;;) {
        const std::size_t want = naiveFind(hay, needle, from);
        const std::size_t got = searcher.find(hay.data(), hay.size(), from);
        ASSERT_EQ(want, got) << ByteSearcher::kernelName(kernel) << " needle "
                             << testing::PrintToString(needle) << " period "
                             << period << " from " << from;
        if (got == ByteSearcher::kNotFound) break;
        from = got + 1;
      }
    }
  }
}

// A haystack made of the needle's own bytes defeats the prefilter; a pair
// kernel must notice and move to the linear fallback, still exact.
TEST(ByteSearch, PrefilterGivesWayOnAdversarialInput) {
  std::string unit = std::string(254, 'a') + "b";
  std::string hay;
  while (hay.size() < (1u << 20)) hay += unit;
  hay += std::string(255, 'a');  // one real match at the very end
  const std::string needle(255, 'a');
  for (ByteSearcher::Kernel kernel : ByteSearcher::kernelsFor(needle.size())) {
    ByteSearcher searcher(needle, kernel);
    EXPECT_EQ(hay.size() - 255, searcher.find(hay.data(), hay.size(), 0))
        << ByteSearcher::kernelName(kernel);
    // A linear search has nothing to give way to.
    EXPECT_EQ(ByteSearcher::isLinear(kernel) ? kernel
                                             : ByteSearcher::fallbackKernel(),
              searcher.kernel())
        << ByteSearcher::kernelName(kernel);
  }
}

// The switch to the fallback happens after about a thousand false
// candidates; the first real match sits on each side of it and at the very
// switch, so a restart that skips a position misses it. Where the match ends
// the haystack, some switch leaves only the last position untested.
TEST(ByteSearch, SwitchToFallbackSkipsNoPosition) {
  const std::string needle(255, 'a');
  for (const std::size_t bytes_after : {600u, 0u}) {
    for (std::size_t first_match = 900; first_match <= 1500; ++first_match) {
      std::string hay;
      while (hay.size() < first_match + 255 + bytes_after)
        hay += std::string(254, 'a') + "b";
      hay.resize(first_match + 255 + bytes_after);
      hay[first_match - 1] = 'b';
      hay.replace(first_match, 255, needle);
      if (bytes_after > 0) hay[first_match + 255] = 'b';
      for (ByteSearcher::Kernel kernel :
           ByteSearcher::kernelsFor(needle.size())) {
        ByteSearcher searcher(needle, kernel);
        ASSERT_EQ(first_match, searcher.find(hay.data(), hay.size(), 0))
            << ByteSearcher::kernelName(kernel) << " with " << bytes_after
            << " bytes after";
        ASSERT_EQ(ByteSearcher::kNotFound,
                  searcher.find(hay.data(), hay.size(), first_match + 1))
            << ByteSearcher::kernelName(kernel) << " at " << first_match
            << " with " << bytes_after << " bytes after";
      }
    }
  }
}

// Every haystack ends against a page that cannot be read, so a load past
// its length faults; every match found must also lie inside it.
TEST(ByteSearch, NeverReadsOrReportsPastTheLength) {
  const GuardedPage page;
  std::mt19937 rng(11);
  for (std::size_t n : {1u, 2u, 3u, 8u, 16u, 17u, 31u, 32u, 33u, 64u, 255u}) {
    for (std::size_t length = 0; length <= 300; ++length) {
      std::string hay = randomBytes(rng, length, "ab");
      const std::string needle = randomBytes(rng, n, "ab");
      if (length >= n && rng() % 2) hay.replace(length - n, n, needle);
      char* const at = page.last(length);
      std::memcpy(at, hay.data(), length);
      for (ByteSearcher::Kernel kernel : allKernels(n)) {
        ByteSearcher searcher(needle, kernel);
        for (std::size_t from = 0;;) {
          const std::size_t got = searcher.find(at, length, from);
          ASSERT_EQ(naiveFind(hay, needle, from), got)
              << ByteSearcher::kernelName(kernel) << " n " << n << " length "
              << length;
          if (got == ByteSearcher::kNotFound) break;
          from = got + 1;
        }
      }
    }
  }
}

// A needle with wildcards (0 in `fixed`) matches where its fixed bytes
// do. Every kernel it may have agrees with the naive scan, the linear ones
// on inputs of the needle's own bytes, where the prefilter gives way and
// the longest fixed run recurs everywhere.
TEST(ByteSearch, WildcardNeedlesAgreeWithNaiveScan) {
  std::mt19937 rng(33);
  const std::string alphabets[] = {"a", "ab", "abc",
                                   std::string("\0\x01\xff", 3)};
  const std::size_t lengths[] = {2, 3, 4, 7, 8, 9, 15, 16, 17, 32, 33, 255};
  for (int round = 0; round < 2000; ++round) {
    const std::string& alphabet = alphabets[round % 4];
    const std::size_t n = lengths[rng() % std::size(lengths)];
    const std::string needle = randomBytes(rng, n, alphabet);
    std::string fixed(n, '\xFF');
    const auto wildcard_in = 2 + rng() % 5;
    for (char& f : fixed)
      if (rng() % wildcard_in == 0) f = '\0';
    fixed[rng() % n] = '\xFF';
    std::string hay = randomBytes(rng, n + rng() % 300, alphabet);
    for (int k = 0; k < 3; ++k)
      hay.replace(rng() % (hay.size() - n + 1), n, needle);
    const auto naive = [&](std::size_t from) {
      for (std::size_t p = from; p + n <= hay.size(); ++p) {
        bool match = true;
        for (std::size_t i = 0; i < n && match; ++i)
          match = fixed[i] == '\0' || hay[p + i] == needle[i];
        if (match) return p;
      }
      return ByteSearcher::kNotFound;
    };
    std::vector<ByteSearcher::Kernel> kernels =
        ByteSearcher::kernelsFor(n, true);
    kernels.push_back(ByteSearcher::Kernel::kAuto);
    for (ByteSearcher::Kernel kernel : kernels) {
      ByteSearcher searcher(needle, fixed, kernel);
      for (std::size_t from = rng() % 3;;) {
        const std::size_t want = naive(from);
        const std::size_t got = searcher.find(hay.data(), hay.size(), from);
        ASSERT_EQ(want, got) << ByteSearcher::kernelName(kernel) << " needle "
                             << testing::PrintToString(needle) << " fixed "
                             << testing::PrintToString(fixed) << " hay "
                             << testing::PrintToString(hay) << " from " << from;
        if (got == ByteSearcher::kNotFound) break;
        from = got + 1;
      }
    }
  }
}

// The prefilter tests the rarest fixed bytes, never a wildcard, and gives
// way to the linear search on an input made of the needle's fixed bytes.
TEST(ByteSearch, WildcardNeedleGivesWayOnItsOwnBytes) {
  const std::string needle = "aaaa\0\0\0\0aaaaaaaa"s;
  std::string fixed(16, '\xFF');
  fixed.replace(4, 4, 4, '\0');
  ByteSearcher searcher(needle, fixed);
  // A 'b' every 16 bytes: where it falls under a wildcard there is a match,
  // elsewhere a false candidate of the two 'a's the pair tests.
  std::string hay;
  for (int i = 0; i < 65536; ++i) hay += "aaaaaaaaaaaaaaab";
  std::vector<std::size_t> got;
  for (std::size_t at = searcher.find(hay.data(), hay.size(), 0);
       at != ByteSearcher::kNotFound;
       at = searcher.find(hay.data(), hay.size(), at + 1))
    got.push_back(at);
  std::vector<std::size_t> want;
  for (std::size_t p = 0; p + 16 <= hay.size(); ++p)
    if (p % 16 >= 8 && p % 16 <= 11) want.push_back(p);
  EXPECT_EQ(want, got);
  EXPECT_TRUE(searcher.linear()) << ByteSearcher::kernelName(searcher.kernel());
}

}  // namespace
}  // namespace mervane
