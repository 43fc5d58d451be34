// The byte search's kernels: memchr for a needle of one byte; for longer
// ones the pair prefilter, as a scalar loop and one loop over SIMD vectors
// shared by SSE2, AVX2 and NEON, which finds where two of the needle's rarest
// bytes stand at their places and confirms only there; and the budget of
// false candidates that hands a search over to the linear fallback.
#include "patch/byte_search.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <tuple>
#include <utility>

#if MERVANE_HAVE_MEMMEM
#include <string.h>
#endif

#include "patch/byte_vectors.h"

namespace mervane {

namespace {

// How common each byte value is in executables and shared libraries, from
// 0 (rarest) to 255 (commonest): counted over half a GiB of a Debian
// system's libraries. Text ranks similarly: letters above control bytes.
// scripts/byte-ranks counts it anew from a folder of binaries.
constexpr std::array<std::uint8_t, 256> kByteRank = {
    255, 252, 244, 237, 245, 233, 229, 205, 247, 197, 188, 187, 191, 171, 242,
    250, 236, 177, 165, 129, 168, 178, 98,  93,  219, 87,  84,  130, 162, 82,
    91,  210, 238, 122, 86,  57,  249, 166, 40,  69,  214, 156, 33,  59,  115,
    114, 172, 65,  220, 223, 158, 107, 173, 144, 96,  78,  196, 199, 142, 140,
    147, 123, 52,  66,  222, 246, 217, 186, 239, 221, 137, 155, 254, 231, 72,
    90,  243, 193, 152, 99,  204, 47,  124, 194, 192, 167, 150, 106, 146, 30,
    77,  128, 151, 148, 94,  227, 169, 215, 195, 190, 198, 225, 234, 159, 180,
    212, 34,  100, 211, 184, 207, 218, 201, 45,  216, 208, 241, 213, 160, 108,
    164, 121, 54,  71,  170, 117, 119, 112, 209, 136, 41,  232, 230, 224, 97,
    50,  134, 251, 25,  248, 132, 235, 80,  64,  174, 22,  17,  16,  92,  27,
    10,  13,  73,  12,  6,   3,   44,  7,   11,  35,  110, 55,  15,  20,  26,
    0,   2,   5,   83,  8,   36,  14,  53,  4,   1,   21,  105, 28,  9,   19,
    75,  18,  104, 62,  139, 81,  102, 24,  116, 32,  113, 67,  226, 206, 131,
    189, 183, 185, 163, 202, 141, 127, 60,  23,  43,  37,  48,  29,  153, 88,
    126, 61,  42,  38,  74,  31,  154, 51,  46,  85,  39,  63,  79,  157, 179,
    109, 101, 56,  70,  58,  76,  95,  240, 200, 89,  181, 120, 103, 111, 161,
    176, 68,  118, 143, 49,  133, 175, 145, 182, 125, 135, 138, 149, 203, 228,
    253,
};

// The prefilter may spend on false candidates one whole-needle compare per
// this many bytes scanned (plus a fixed allowance), which keeps the total
// work linear; past that it gives way to the fallback.
constexpr std::uint64_t kBytesPerFalseCandidate = 64;
constexpr std::uint64_t kFalseCandidateAllowance = 1024;

}  // namespace

bool ByteSearcher::cpuHasAvx2() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

std::vector<ByteSearcher::Kernel> ByteSearcher::kernelsFor(
    std::size_t needle_size, [[maybe_unused]] bool wildcards) {
  std::vector<Kernel> kernels;
  if (needle_size == 1) kernels.push_back(Kernel::kMemchr);
#if MERVANE_HAVE_MEMMEM
  if (!wildcards) kernels.push_back(Kernel::kMemmem);
#endif
  kernels.push_back(Kernel::kTwoWay);
  if (needle_size == 1) return kernels;
  kernels.push_back(Kernel::kPairScalar);
#if defined(__x86_64__)
  kernels.push_back(Kernel::kPairSse2);
  kernels.push_back(Kernel::kTwoWaySse2);
  if (cpuHasAvx2()) {
    kernels.push_back(Kernel::kPairAvx2);
    kernels.push_back(Kernel::kTwoWayAvx2);
  }
#elif defined(__aarch64__)
  kernels.push_back(Kernel::kPairNeon);
  kernels.push_back(Kernel::kTwoWayNeon);
#endif
  return kernels;
}

ByteSearcher::Kernel ByteSearcher::fallbackKernel() {
#if defined(__x86_64__)
  return cpuHasAvx2() ? Kernel::kTwoWayAvx2 : Kernel::kTwoWaySse2;
#elif defined(__aarch64__)
  return Kernel::kTwoWayNeon;
#else
  return Kernel::kTwoWay;
#endif
}

bool ByteSearcher::isLinear(Kernel kernel) {
  switch (kernel) {
    case Kernel::kMemmem:
    case Kernel::kTwoWay:
    case Kernel::kTwoWaySse2:
    case Kernel::kTwoWayAvx2:
    case Kernel::kTwoWayNeon:
      return true;
    case Kernel::kAuto:
    case Kernel::kMemchr:
    case Kernel::kPairScalar:
    case Kernel::kPairSse2:
    case Kernel::kPairAvx2:
    case Kernel::kPairNeon:
      return false;
  }
  return false;
}

const char* ByteSearcher::kernelName(Kernel kernel) {
  switch (kernel) {
    case Kernel::kAuto:
      return "auto";
    case Kernel::kMemchr:
      return "memchr";
    case Kernel::kMemmem:
      return "memmem";
    case Kernel::kTwoWay:
      return "two_way";
    case Kernel::kTwoWaySse2:
      return "two_way_sse2";
    case Kernel::kTwoWayAvx2:
      return "two_way_avx2";
    case Kernel::kTwoWayNeon:
      return "two_way_neon";
    case Kernel::kPairScalar:
      return "pair_scalar";
    case Kernel::kPairSse2:
      return "pair_sse2";
    case Kernel::kPairAvx2:
      return "pair_avx2";
    case Kernel::kPairNeon:
      return "pair_neon";
  }
  return "?";
}

namespace {

// The longest run of fixed bytes in a needle with wildcards, as (start,
// length); the first of equal ones.
std::pair<std::size_t, std::size_t> longestFixedRun(std::string_view fixed) {
  std::pair<std::size_t, std::size_t> best{0, 0};
  for (std::size_t i = 0; i < fixed.size();) {
    if (fixed[i] == '\0') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < fixed.size() && fixed[end] != '\0') ++end;
    if (end - i > best.second) best = {i, end - i};
    i = end;
  }
  return best;
}

std::string_view fixedRunOf(std::string_view needle, std::string_view fixed) {
  if (fixed.empty()) return needle;
  const auto [at, length] = longestFixedRun(fixed);
  return needle.substr(at, length);
}

}  // namespace

ByteSearcher::ByteSearcher(std::string_view needle, Kernel kernel)
    : ByteSearcher(needle, {}, kernel) {}

ByteSearcher::ByteSearcher(std::string_view needle, std::string_view fixed,
                           Kernel kernel)
    : needle_(needle),
      fixed_(fixed),
      kernel_(kernel),
      two_way_(fixedRunOf(needle, fixed)) {
  assert(!needle.empty());
  assert(fixed.empty() || fixed.size() == needle.size());
  const auto* n = reinterpret_cast<const unsigned char*>(needle.data());
  const std::size_t size = needle.size();
  run_length_ = size;
  if (!fixed_.empty()) {
    std::tie(run_at_, run_length_) = longestFixedRun(fixed_);
    assert(run_length_ > 0);
    for (std::size_t i = 0; i < size; ++i)
      masked_needle_[i] = static_cast<unsigned char>(n[i] & fixed_[i]);
    assert(kernel_ != Kernel::kMemmem);
  }
  const auto isFixed = [&](std::size_t i) {
    return fixed_.empty() || fixed_[i] != '\0';
  };
  if (kernel_ == Kernel::kAuto) {
    if (size == 1) {
      kernel_ = Kernel::kMemchr;
    } else {
#if defined(__x86_64__)
      kernel_ = cpuHasAvx2() ? Kernel::kPairAvx2 : Kernel::kPairSse2;
#elif defined(__aarch64__)
      kernel_ = Kernel::kPairNeon;
#else
      kernel_ = Kernel::kPairScalar;
#endif
    }
  }
  if (size < 2) return;
  // The rarest fixed byte, then the rarest fixed one of a different value;
  // a needle of one repeated value uses its fixed ends, which rules out the
  // most positions, and one with a single fixed byte tests it twice.
  first_pos_ = run_at_;
  for (std::size_t i = 0; i < size; ++i)
    if (isFixed(i) && kByteRank[n[i]] < kByteRank[n[first_pos_]])
      first_pos_ = i;
  std::size_t first_fixed = 0, last_fixed = size - 1;
  while (!isFixed(first_fixed)) ++first_fixed;
  while (!isFixed(last_fixed)) --last_fixed;
  second_pos_ = first_pos_ == first_fixed ? last_fixed : first_fixed;
  bool found_other = false;
  for (std::size_t i = 0; i < size; ++i) {
    if (!isFixed(i) || n[i] == n[first_pos_]) continue;
    if (!found_other || kByteRank[n[i]] < kByteRank[n[second_pos_]]) {
      second_pos_ = i;
      found_other = true;
    }
  }
}

std::size_t ByteSearcher::find(const char* haystack, std::size_t length,
                               std::size_t from) {
  const std::size_t n = needle_.size();
  if (from >= length || length - from < n) return kNotFound;
  const auto* h = reinterpret_cast<const unsigned char*>(haystack);
  const std::size_t last = length - n;  // the last position a match can start
  switch (kernel_) {
    case Kernel::kMemchr: {
      const void* hit = std::memchr(h + from, needle_[0], length - from);
      return hit ? static_cast<std::size_t>(
                       static_cast<const unsigned char*>(hit) - h)
                 : kNotFound;
    }
    case Kernel::kPairScalar:
      return fixed_.empty() ? findPairScalar<false>(h, from, last)
                            : findPairScalar<true>(h, from, last);
    case Kernel::kPairSse2:
      return findPairSse2(h, from, last);
    case Kernel::kPairAvx2:
      return findPairAvx2(h, from, last);
    case Kernel::kPairNeon:
      return findPairNeon(h, from, last);
    case Kernel::kMemmem:
    case Kernel::kTwoWay:
    case Kernel::kTwoWaySse2:
    case Kernel::kTwoWayAvx2:
    case Kernel::kTwoWayNeon:
    case Kernel::kAuto:
      break;
  }
  return findLinear(h, length, from);
}

// Out of line, for the same reason as fixedBytesMatch: the prefilter's loops
// reach it only once, when they give way.
[[gnu::noinline]] std::size_t ByteSearcher::findLinear(const unsigned char* h,
                                                       std::size_t length,
                                                       std::size_t from) const {
#if MERVANE_HAVE_MEMMEM
  if (kernel_ == Kernel::kMemmem) {
    const void* hit =
        ::memmem(h + from, length - from, needle_.data(), needle_.size());
    return hit ? static_cast<std::size_t>(
                     static_cast<const unsigned char*>(hit) - h)
               : kNotFound;
  }
#endif
  // Searched for the run of fixed bytes, the whole needle where it has no
  // wildcard, in the stretch where the run of a match can lie.
  const std::size_t last = length - needle_.size();
  const unsigned char* const runs = h + run_at_;
  const std::size_t runs_length = last + run_length_;
  for (std::size_t p = from; p <= last;) {
    std::size_t at;
    switch (kernel_) {
      case Kernel::kTwoWaySse2:
        at = two_way_.findSse2(runs + p, runs_length - p);
        break;
      case Kernel::kTwoWayAvx2:
        at = two_way_.findAvx2(runs + p, runs_length - p);
        break;
      case Kernel::kTwoWayNeon:
        at = two_way_.findNeon(runs + p, runs_length - p);
        break;
      default:
        at = two_way_.find(runs + p, runs_length - p);
        break;
    }
    if (at == TwoWaySearch::kNotFound) return kNotFound;
    p += at;
    if (fixed_.empty() || fixedBytesMatch(h, p)) return p;
    ++p;
  }
  return kNotFound;
}

// Out of line: inlined into the prefilter's loops, it kept their vectors
// from staying in registers, which slowed a search without wildcards too.
[[gnu::noinline]] bool ByteSearcher::fixedBytesMatch(const unsigned char* h,
                                                     std::size_t at) const {
  // Eight bytes a step, the last step ending on the needle's last byte;
  // the bytes compared twice compare the same.
  const std::size_t n = needle_.size();
  const unsigned char* const bytes = h + at;
  const auto* const fixed =
      reinterpret_cast<const unsigned char*>(fixed_.data());
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i)
      if ((bytes[i] & fixed[i]) != masked_needle_[i]) return false;
    return true;
  }
  const auto word = [](const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  for (std::size_t i = 0;; i += 8) {
    if (i + 8 > n) i = n - 8;
    if ((word(bytes + i) & word(fixed + i)) != word(masked_needle_.data() + i))
      return false;
    if (i + 8 == n) return true;
  }
}

template <bool kWildcards>
bool ByteSearcher::confirm(const unsigned char* h, std::size_t at) {
  if constexpr (kWildcards) {
    if (fixedBytesMatch(h, at)) return true;
  } else {
    if (std::memcmp(h + at, needle_.data(), needle_.size()) == 0) return true;
  }
  ++false_candidates_;
  return false;
}

bool ByteSearcher::prefilterFailing(std::size_t tested) const {
  return false_candidates_ > kFalseCandidateAllowance +
                                 (scanned_ + tested) / kBytesPerFalseCandidate;
}

std::size_t ByteSearcher::giveUpAt(const unsigned char* h, std::size_t p,
                                   std::size_t last) {
  // Every position before p has been tested and holds no match, so the
  // fallback may start at any point up to p and find the same next match.
  // Starting exactly at p repeats no work; starting past it would skip
  // positions never tested.
  kernel_ = fallbackKernel();
  return p <= last ? findLinear(h, last + needle_.size(), p) : kNotFound;
}

template <bool kWildcards>
std::size_t ByteSearcher::findPairScalar(const unsigned char* h,
                                         std::size_t from, std::size_t last) {
  const auto first = static_cast<unsigned char>(needle_[first_pos_]);
  const auto second = static_cast<unsigned char>(needle_[second_pos_]);
  for (std::size_t p = from; p <= last; ++p) {
    if (h[p + first_pos_] != first || h[p + second_pos_] != second) continue;
    if (confirm<kWildcards>(h, p)) {
      scanned_ += p - from;
      return p;
    }
    if (prefilterFailing(p + 1 - from)) return giveUpAt(h, p + 1, last);
  }
  scanned_ += last + 1 - from;
  return kNotFound;
}

template <typename Pair, bool kWildcards>
std::size_t ByteSearcher::firstConfirmed(const unsigned char* h,
                                         typename Pair::Mask mask,
                                         std::size_t base) {
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t at =
        base + static_cast<std::size_t>(std::countr_zero(mask)) /
                   Pair::kBitsPerPosition;
    if (confirm<kWildcards>(h, at)) return at;
  }
  return kNotFound;
}

// Tests a vector of consecutive start positions at once, two at a time
// while nothing shows, and finishes with one vector that ends on `last`,
// masked to the positions not yet tested. After each vector without a
// match it checks whether false candidates have grown too many. Haystacks
// too short for one vector go to the scalar loop.
template <typename Pair, bool kWildcards>
[[gnu::always_inline]] inline std::size_t ByteSearcher::findPairVector(
    const unsigned char* h, std::size_t from, std::size_t last,
    const Pair& pair) {
  using Mask = typename Pair::Mask;
  constexpr std::size_t kWidth = Pair::kWidth;
  if (last - from + 1 < kWidth)
    return findPairScalar<kWildcards>(h, from, last);
  std::size_t p = from;
  for (;;) {
    while (p + 2 * kWidth <= last + 1 && !pair.anyInTwo(h + p)) p += 2 * kWidth;
    Mask mask;
    std::size_t base;
    if (p + kWidth <= last + 1) {
      base = p;
      mask = pair.mask(h + p);
    } else if (p <= last) {
      base = last + 1 - kWidth;
      mask = pair.mask(h + base) &
             (~Mask{0} << ((p - base) * Pair::kBitsPerPosition));
    } else {
      break;
    }
    const std::size_t at = firstConfirmed<Pair, kWildcards>(h, mask, base);
    if (at != kNotFound) {
      scanned_ += at - from;
      return at;
    }
    p = base + kWidth;
    if (prefilterFailing(p - from)) return giveUpAt(h, p, last);
  }
  scanned_ += last + 1 - from;
  return kNotFound;
}

// A kernel this CPU lacks runs as the scalar loop.

#if defined(__x86_64__)

std::size_t ByteSearcher::findPairSse2(const unsigned char* h, std::size_t from,
                                       std::size_t last) {
  const Sse2Bytes pair = {
      _mm_set1_epi8(static_cast<char>(needle_[first_pos_])),
      _mm_set1_epi8(static_cast<char>(needle_[second_pos_])), first_pos_,
      second_pos_};
  return fixed_.empty() ? findPairVector<Sse2Bytes, false>(h, from, last, pair)
                        : findPairVector<Sse2Bytes, true>(h, from, last, pair);
}

__attribute__((target("avx2"))) std::size_t ByteSearcher::findPairAvx2(
    const unsigned char* h, std::size_t from, std::size_t last) {
  const Avx2Bytes pair = {
      _mm256_set1_epi8(static_cast<char>(needle_[first_pos_])),
      _mm256_set1_epi8(static_cast<char>(needle_[second_pos_])), first_pos_,
      second_pos_};
  return fixed_.empty() ? findPairVector<Avx2Bytes, false>(h, from, last, pair)
                        : findPairVector<Avx2Bytes, true>(h, from, last, pair);
}

#else

std::size_t ByteSearcher::findPairSse2(const unsigned char* h, std::size_t from,
                                       std::size_t last) {
  return fixed_.empty() ? findPairScalar<false>(h, from, last)
                        : findPairScalar<true>(h, from, last);
}

std::size_t ByteSearcher::findPairAvx2(const unsigned char* h, std::size_t from,
                                       std::size_t last) {
  return fixed_.empty() ? findPairScalar<false>(h, from, last)
                        : findPairScalar<true>(h, from, last);
}

#endif

#if defined(__aarch64__)

std::size_t ByteSearcher::findPairNeon(const unsigned char* h, std::size_t from,
                                       std::size_t last) {
  const NeonBytes pair = {
      vdupq_n_u8(static_cast<std::uint8_t>(needle_[first_pos_])),
      vdupq_n_u8(static_cast<std::uint8_t>(needle_[second_pos_])), first_pos_,
      second_pos_};
  return fixed_.empty() ? findPairVector<NeonBytes, false>(h, from, last, pair)
                        : findPairVector<NeonBytes, true>(h, from, last, pair);
}

#else

std::size_t ByteSearcher::findPairNeon(const unsigned char* h, std::size_t from,
                                       std::size_t last) {
  return fixed_.empty() ? findPairScalar<false>(h, from, last)
                        : findPairScalar<true>(h, from, last);
}

#endif

}  // namespace mervane
