// Finds a fixed byte string in linear time and constant space, with the
// Two-Way algorithm of Crochemore and Perrin. The byte searcher falls back
// on it, in vector steps, when its prefilter meets too many false
// candidates.
//
// The needle is cut once, at a critical factorization u v. At each shift v
// is compared left to right, then u right to left. A mismatch in v moves
// the needle past the bytes that matched; a mismatch in u moves it by the
// needle's period or, where u does not recur one period on, by one more
// than the longer of u and v. After a move by the period the part known to
// match is not compared again. A search makes fewer than two comparisons
// per haystack byte.
//
// The vector forms compare a vector of bytes a step, with the byte
// search's SIMD operations (byte_vectors.h); u is only tested for
// equality, so its order does not matter. Where nothing of the needle is
// known to match, they first look at the byte under the needle's last one:
// unless it is that byte, the needle moves on to put the nearest same byte
// of its own there, or past it. Such a move costs one step, skips no
// match, and only ever moves v's comparisons further on, so the bound
// stays linear: each vector step compares up to a mismatch, which the
// next shift moves past.
#ifndef MERVANE_PATCH_TWO_WAY_SEARCH_H_
#define MERVANE_PATCH_TWO_WAY_SEARCH_H_

#include <array>
#include <cstddef>
#include <cstdint>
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
  // The same in vector steps; on a CPU without the instruction set, or for
  // a needle shorter than one vector, find().
  std::size_t findSse2(const unsigned char* haystack, std::size_t length) const;
  std::size_t findAvx2(const unsigned char* haystack, std::size_t length) const;
  std::size_t findNeon(const unsigned char* haystack, std::size_t length) const;

 private:
  // The vector forms' common loop, for one instruction set.
  template <typename Bytes>
  std::size_t findVector(const unsigned char* haystack,
                         std::size_t length) const;

  const unsigned char* needle_;
  std::size_t size_;
  // Where v begins: u is needle_[0, split_).
  std::size_t split_;
  // How far a mismatch in u moves the needle.
  std::size_t shift_;
  // Whether shift_ is the needle's period, so that after that move the
  // first size_ - shift_ bytes are known to match.
  bool periodic_;
  // How far the vector forms move the needle, where nothing of it is known
  // to match, for each value of the byte under its last one: 0 for the
  // needle's own last byte.
  std::array<std::uint8_t, 256> skip_;
};

}  // namespace mervane

#endif  // MERVANE_PATCH_TWO_WAY_SEARCH_H_
