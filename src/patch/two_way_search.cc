#include "patch/two_way_search.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "patch/byte_vectors.h"

namespace mervane {

namespace {

struct Suffix {
  std::size_t start;   // the maximal suffix is x[start, m)
  std::size_t period;  // the period of that suffix
};

// The lexicographically greatest suffix of x[0, m), by byte order or, with
// `reversed`, by its inverse, found in O(m) comparisons. The suffix starts
// at ms + 1; j + k walks the candidate that is compared with the current
// best, whose period so far is p.
Suffix maximalSuffix(const unsigned char* x, std::size_t m, bool reversed) {
  std::ptrdiff_t ms = -1;
  std::size_t j = 0, k = 1, p = 1;
  while (j + k < m) {
    const unsigned char a = x[j + k];
    const unsigned char b = x[static_cast<std::size_t>(ms + 1) + k - 1];
    if (reversed ? a > b : a < b) {
      // The candidate is smaller: everything up to here extends the best.
      j += k;
      k = 1;
      p = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(j) - ms);
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      // The candidate is greater: it becomes the best.
      ms = static_cast<std::ptrdiff_t>(j);
      j = j + 1;
      k = p = 1;
    }
  }
  return {static_cast<std::size_t>(ms + 1), p};
}

// The vector forms' steps, for one instruction set. Each loads whole
// vectors inside [0, m) of the needle and of the shift under test, and so
// needs m >= Bytes::kWidth.

// The mask of positions [from, to) of one vector; from < to <= kWidth.
template <typename Bytes>
typename Bytes::Mask positions(std::size_t from, std::size_t to) {
  constexpr std::size_t kBits = Bytes::kBitsPerPosition;
  return static_cast<typename Bytes::Mask>(
      (Bytes::kAll >> ((Bytes::kWidth - to) * kBits)) &
      (Bytes::kAll << (from * kBits)));
}

// The first i in [from, m) with x[i] != y[i], or m. The bytes before `from`
// are known to be equal, so the last vector may end on m and start before
// `from`.
template <typename Bytes>
[[gnu::always_inline]] inline std::size_t firstDifference(
    const unsigned char* x, const unsigned char* y, std::size_t from,
    std::size_t m) {
  constexpr std::size_t kWidth = Bytes::kWidth;
  for (; from + kWidth <= m; from += kWidth) {
    const auto differ = ~Bytes::same(x + from, y + from) & Bytes::kAll;
    if (differ != 0)
      return from + static_cast<std::size_t>(std::countr_zero(differ)) /
                        Bytes::kBitsPerPosition;
  }
  if (from == m) return m;
  const std::size_t base = m - kWidth;
  const auto differ =
      ~Bytes::same(x + base, y + base) & positions<Bytes>(from - base, kWidth);
  return differ == 0
             ? m
             : base + static_cast<std::size_t>(std::countr_zero(differ)) /
                          Bytes::kBitsPerPosition;
}

// Whether x[from, to) equals y[from, to), for to <= m.
template <typename Bytes>
[[gnu::always_inline]] inline bool sameBytes(const unsigned char* x,
                                             const unsigned char* y,
                                             std::size_t from, std::size_t to,
                                             std::size_t m) {
  constexpr std::size_t kWidth = Bytes::kWidth;
  for (; from + kWidth <= to; from += kWidth)
    if (Bytes::same(x + from, y + from) != Bytes::kAll) return false;
  if (from >= to) return true;
  // A vector that holds [from, to) and lies inside the needle.
  const std::size_t base = std::min(from, m - kWidth);
  const auto want = positions<Bytes>(from - base, to - base);
  return (Bytes::same(x + base, y + base) & want) == want;
}

}  // namespace

TwoWaySearch::TwoWaySearch(std::string_view needle)
    : needle_(reinterpret_cast<const unsigned char*>(needle.data())),
      size_(needle.size()) {
  assert(!needle.empty());
  // The later of the two maximal suffixes gives a critical factorization:
  // the local period at the cut is the period of the whole needle.
  const Suffix by_order = maximalSuffix(needle_, size_, false);
  const Suffix by_inverse = maximalSuffix(needle_, size_, true);
  const Suffix& cut = by_order.start > by_inverse.start ? by_order : by_inverse;
  split_ = cut.start;
  // u, repeated one period on, tells whether that period is the needle's.
  periodic_ = std::memcmp(needle_, needle_ + cut.period, split_) == 0;
  shift_ = periodic_ ? cut.period : std::max(split_, size_ - split_) + 1;
  // How far the needle may move from where the byte under its last one is
  // c: to put the nearest c of its other bytes there, or past c. Cut at
  // 255, a shorter move and as safe.
  const std::size_t far = std::min<std::size_t>(size_, UINT8_MAX);
  skip_.fill(static_cast<std::uint8_t>(far));
  for (std::size_t i = 0; i + 1 < size_; ++i)
    skip_[needle_[i]] = static_cast<std::uint8_t>(std::min(size_ - 1 - i, far));
  skip_[needle_[size_ - 1]] = 0;
}

std::size_t TwoWaySearch::find(const unsigned char* haystack,
                               std::size_t length) const {
  const unsigned char* const x = needle_;
  const std::size_t m = size_;
  // How many of the needle's first bytes are known to match at this shift.
  std::size_t memory = 0;
  for (std::size_t j = 0; m <= length && j <= length - m;) {
    const unsigned char* const y = haystack + j;
    std::size_t i = std::max(split_, memory);
    while (i < m && x[i] == y[i]) ++i;
    if (i < m) {
      j += i - split_ + 1;
      memory = 0;
      continue;
    }
    i = split_;
    while (i > memory && x[i - 1] == y[i - 1]) --i;
    if (i <= memory) return j;
    j += shift_;
    if (periodic_) memory = m - shift_;
  }
  return kNotFound;
}

// find() with its two scans in vector steps, and where nothing is known to
// match, a move by the byte under the needle's last one first.
template <typename Bytes>
[[gnu::always_inline]] inline std::size_t TwoWaySearch::findVector(
    const unsigned char* haystack, std::size_t length) const {
  const unsigned char* const x = needle_;
  const std::size_t m = size_;
  if (m < Bytes::kWidth) return find(haystack, length);
  std::size_t memory = 0;
  for (std::size_t j = 0; m <= length && j <= length - m;) {
    const unsigned char* const y = haystack + j;
    if (memory == 0) {
      const std::size_t skip = skip_[y[m - 1]];
      if (skip != 0) {
        j += skip;
        continue;
      }
    }
    const std::size_t i =
        firstDifference<Bytes>(x, y, std::max(split_, memory), m);
    if (i < m) {
      j += i - split_ + 1;
      memory = 0;
      continue;
    }
    if (sameBytes<Bytes>(x, y, memory, split_, m)) return j;
    j += shift_;
    if (periodic_) memory = m - shift_;
  }
  return kNotFound;
}

// A form this CPU lacks runs as find().

#if defined(__x86_64__)

std::size_t TwoWaySearch::findSse2(const unsigned char* haystack,
                                   std::size_t length) const {
  return findVector<Sse2Bytes>(haystack, length);
}

__attribute__((target("avx2"))) std::size_t TwoWaySearch::findAvx2(
    const unsigned char* haystack, std::size_t length) const {
  // A needle too short for an AVX2 vector may still fill an SSE2 one.
  if (size_ < Avx2Bytes::kWidth) return findSse2(haystack, length);
  return findVector<Avx2Bytes>(haystack, length);
}

#else

std::size_t TwoWaySearch::findSse2(const unsigned char* haystack,
                                   std::size_t length) const {
  return find(haystack, length);
}

std::size_t TwoWaySearch::findAvx2(const unsigned char* haystack,
                                   std::size_t length) const {
  return find(haystack, length);
}

#endif

#if defined(__aarch64__)

std::size_t TwoWaySearch::findNeon(const unsigned char* haystack,
                                   std::size_t length) const {
  return findVector<NeonBytes>(haystack, length);
}

#else

std::size_t TwoWaySearch::findNeon(const unsigned char* haystack,
                                   std::size_t length) const {
  return find(haystack, length);
}

#endif

}  // namespace mervane
