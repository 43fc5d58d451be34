#include "patch/two_way_search.h"

#include <algorithm>
#include <cassert>
#include <cstring>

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

}  // namespace mervane
