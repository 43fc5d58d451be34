// Finds a fixed byte string in memory. A ByteSearcher is built once per
// needle and then asked for the next occurrence at or after a position.
//
// A needle of one byte is found with memchr. A longer one is found by a
// prefilter: SIMD compares pick out the positions where two of its rarer
// bytes stand at their places, and only those are compared whole. When too
// many of those candidates turn out false (inputs made of the needle's own
// bytes), the searcher switches for good to a linear search, Two-Way in
// vector steps. So no input makes a search quadratic. The C library's
// memmem is one more method, to compare with.
//
// A needle may have wildcards, bytes that match any byte. Its pair is then
// taken from its fixed bytes, and the confirm compares the fixed bytes
// alone. Two-Way does not take wildcards, so the linear search looks for
// the needle's longest run of fixed bytes with it and confirms the rest
// around each occurrence: linear in the haystack's length times the
// needle's, at most 255, on inputs made of that run's own bytes, and as
// fast as the run's search elsewhere. A needle without wildcards takes no
// step of this.
#ifndef MERVANE_PATCH_BYTE_SEARCH_H_
#define MERVANE_PATCH_BYTE_SEARCH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "patch/two_way_search.h"

namespace mervane {

class ByteSearcher {
 public:
  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

  enum class Kernel {
    kAuto,
    kMemchr,
    kMemmem,
    kTwoWay,  // byte by byte
    kTwoWaySse2,
    kTwoWayAvx2,
    kTwoWayNeon,
    kPairScalar,
    kPairSse2,
    kPairAvx2,
    kPairNeon
  };

  // REQUIRES: 1 <= needle.size(); the needle's bytes must outlive this.
  // `kernel` forces one method, for tests and benchmarks: one that
  // kernelsFor() lists for the needle's size.
  explicit ByteSearcher(std::string_view needle, Kernel kernel = Kernel::kAuto);
  // The same for a needle with wildcards: `fixed` holds 0xFF for each fixed
  // byte and 0 for each wildcard, or is empty where none is. Forced, the
  // kernel must be one kernelsFor() lists for a needle with wildcards.
  // REQUIRES: fixed is empty or as long as needle, with a fixed byte.
  ByteSearcher(std::string_view needle, std::string_view fixed,
               Kernel kernel = Kernel::kAuto);

  // The first position p >= from with haystack[p, p + n) equal to the
  // needle, or kNotFound.
  std::size_t find(const char* haystack, std::size_t length, std::size_t from);

  // The method in use now; kAuto is never returned.
  Kernel kernel() const { return kernel_; }
  // Whether that is a linear search rather than the prefilter.
  bool linear() const { return isLinear(kernel_); }

  static bool isLinear(Kernel kernel);

  static bool cpuHasAvx2();
  // Every method that can search for a needle of this size on this CPU.
  static std::vector<Kernel> kernelsFor(std::size_t needle_size,
                                        bool wildcards = false);
  // The linear search the prefilter gives way to: Two-Way in the widest
  // vector steps this CPU has (byte by byte for a needle shorter than
  // one). On the inputs that make the prefilter give way it is faster than
  // the C library's memmem (the README has the figures).
  static Kernel fallbackKernel();
  // A short lower-case name, for test messages and benchmark names.
  static const char* kernelName(Kernel kernel);

 private:
  // Each loop comes in two forms, for a needle without wildcards and for
  // one with, each kernel taking the one for its needle: the first is the
  // loop it was before there were wildcards, with its registers.
  template <bool kWildcards>
  std::size_t findPairScalar(const unsigned char* h, std::size_t from,
                             std::size_t last);
  std::size_t findPairSse2(const unsigned char* h, std::size_t from,
                           std::size_t last);
  std::size_t findPairAvx2(const unsigned char* h, std::size_t from,
                           std::size_t last);
  std::size_t findPairNeon(const unsigned char* h, std::size_t from,
                           std::size_t last);
  // Compares the whole needle (its fixed bytes) with the bytes at `at`,
  // counting a false candidate.
  template <bool kWildcards>
  bool confirm(const unsigned char* h, std::size_t at);
  // Whether the needle's fixed bytes are the ones at `at`.
  bool fixedBytesMatch(const unsigned char* h, std::size_t at) const;
  // The first confirmed position base + i for the bits
  // i * Pair::kBitsPerPosition set in `mask`.
  template <typename Pair, bool kWildcards>
  std::size_t firstConfirmed(const unsigned char* h, typename Pair::Mask mask,
                             std::size_t base);
  // Whether false candidates have grown too many for the positions tested:
  // those counted in scanned_ and `tested` more since.
  bool prefilterFailing(std::size_t tested) const;
  // Switches to the fallback for good and searches from `p` with it.
  // REQUIRES: every position before `p` has been tested.
  std::size_t giveUpAt(const unsigned char* h, std::size_t p, std::size_t last);
  // The SIMD kernels' common loop, for one vector width and mask layout.
  template <typename Pair, bool kWildcards>
  std::size_t findPairVector(const unsigned char* h, std::size_t from,
                             std::size_t last, const Pair& pair);
  // Searches h[from, length) with the linear search in use.
  std::size_t findLinear(const unsigned char* h, std::size_t length,
                         std::size_t from) const;

  std::string_view needle_;
  // Empty, or 0xFF for each fixed byte of the needle and 0 for a wildcard.
  std::string_view fixed_;
  // The needle with its wildcards' bytes 0, for a compare under fixed_.
  std::array<unsigned char, 256> masked_needle_{};
  // Where the longest run of fixed bytes starts, and its length: the whole
  // needle where there are no wildcards.
  std::size_t run_at_ = 0;
  std::size_t run_length_ = 0;
  Kernel kernel_;
  TwoWaySearch two_way_;  // of that run
  // Positions in the needle of the two bytes the prefilter tests.
  std::size_t first_pos_ = 0;
  std::size_t second_pos_ = 0;
  std::uint64_t false_candidates_ = 0;
  // Positions tested by the prefilter in earlier calls, for the budget of
  // false candidates.
  std::uint64_t scanned_ = 0;
};

}  // namespace mervane

#endif  // MERVANE_PATCH_BYTE_SEARCH_H_
