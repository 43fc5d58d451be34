// Finds a fixed byte string in linear time and constant space, with the
// Two-Way algorithm of Crochemore and Perrin. The byte searcher falls back
// on it where the C library has no memmem.
//
// The needle is cut once, at a critical factorization u v. At each shift v
// is compared left to right, then u right to left. A mismatch in v moves
// the needle past the bytes that matched; a mismatch in u moves it by the
// needle's period or, where u does not recur one period on, by one more
// than the longer of u and v. After a move by the period the part known to
// match is not compared again. A search makes fewer than two comparisons
// per haystack byte.
#ifndef MERVANE_PATCH_TWO_WAY_SEARCH_H_
#define MERVANE_PATCH_TWO_WAY_SEARCH_H_

#include <cstddef>
#include <string_view>

namespace mervane {

class TwoWaySearch {
 public:
  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

  // REQUIRES: 1 <= needle.size(); the needle's bytes must outlive this.
  explicit TwoWaySearch(std::string_view needle);

  // The first position p with haystack[p, p + n) equal to the needle, or
  // kNotFound.
  std::size_t find(const unsigned char* haystack, std::size_t length) const;

 private:
  const unsigned char* needle_;
  std::size_t size_;
  // Where v begins: u is needle_[0, split_).
  std::size_t split_;
  // How far a mismatch in u moves the needle.
  std::size_t shift_;
  // Whether shift_ is the needle's period, so that after that move the
  // first size_ - shift_ bytes are known to match.
  bool periodic_;
};

}  // namespace mervane

#endif  // MERVANE_PATCH_TWO_WAY_SEARCH_H_
