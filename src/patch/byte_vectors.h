// The SIMD operations the byte search's vector kernels are made of, one
// struct per instruction set: SSE2 and AVX2 on x86-64, NEON on AArch64.
// Each compares kWidth consecutive bytes at once and gives the result as a
// mask, position i at bit i * kBitsPerPosition, the other bits clear:
//   - mask(p): the start positions p + i where the two bytes of the pair
//     prefilter stand at their places;
//   - anyInTwo(p): whether any does among twice as many;
//   - same(a, b): the positions i where a[i] equals b[i], which the Two-Way
//     search compares needle and haystack with.
// The kernels are templates over these structs, inlined into functions
// that enable the instruction set: the AVX2 members carry its target
// themselves, so that they can be inlined there.
#ifndef MERVANE_PATCH_BYTE_VECTORS_H_
#define MERVANE_PATCH_BYTE_VECTORS_H_

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace mervane {

#if defined(__x86_64__)

struct Sse2Bytes {
  using Mask = std::uint32_t;
  static constexpr std::size_t kWidth = 16;
  static constexpr std::size_t kBitsPerPosition = 1;
  static constexpr Mask kAll = 0xffff;
  __m128i first, second;
  std::size_t first_pos, second_pos;

  Mask mask(const unsigned char* p) const {
    const __m128i a =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + first_pos));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + second_pos));
    return static_cast<Mask>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
  }
  bool anyInTwo(const unsigned char* p) const {
    return (mask(p) | mask(p + kWidth)) != 0;
  }
  static Mask same(const unsigned char* a, const unsigned char* b) {
    return static_cast<Mask>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)))));
  }
};

struct Avx2Bytes {
  using Mask = std::uint32_t;
  static constexpr std::size_t kWidth = 32;
  static constexpr std::size_t kBitsPerPosition = 1;
  static constexpr Mask kAll = 0xffffffff;
  __m256i first, second;
  std::size_t first_pos, second_pos;

  __attribute__((target("avx2"))) __m256i pairs(const unsigned char* p) const {
    const __m256i a =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + first_pos));
    const __m256i b =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + second_pos));
    return _mm256_and_si256(_mm256_cmpeq_epi8(a, first),
                            _mm256_cmpeq_epi8(b, second));
  }
  __attribute__((target("avx2"))) Mask mask(const unsigned char* p) const {
    return static_cast<Mask>(_mm256_movemask_epi8(pairs(p)));
  }
  __attribute__((target("avx2"))) bool anyInTwo(const unsigned char* p) const {
    const __m256i both = _mm256_or_si256(pairs(p), pairs(p + kWidth));
    return !_mm256_testz_si256(both, both);
  }
  __attribute__((target("avx2"))) static Mask same(const unsigned char* a,
                                                   const unsigned char* b) {
    return static_cast<Mask>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)))));
  }
};

#elif defined(__aarch64__)

// NEON has no movemask. A shift right by 4 that narrows each 16-bit lane
// keeps the high half of its low byte and the low half of its high byte,
// so 16 compare results of 0 or 0xff become 4 bits each of one 64-bit
// word.
struct NeonBytes {
  using Mask = std::uint64_t;
  static constexpr std::size_t kWidth = 16;
  static constexpr std::size_t kBitsPerPosition = 4;
  static constexpr Mask kAll = 0x1111111111111111u;
  uint8x16_t first, second;
  std::size_t first_pos, second_pos;

  uint8x16_t pairs(const unsigned char* p) const {
    return vandq_u8(vceqq_u8(vld1q_u8(p + first_pos), first),
                    vceqq_u8(vld1q_u8(p + second_pos), second));
  }
  static Mask nibbles(uint8x16_t lanes) {
    return vget_lane_u64(
        vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(lanes), 4)), 0);
  }
  Mask mask(const unsigned char* p) const { return nibbles(pairs(p)) & kAll; }
  bool anyInTwo(const unsigned char* p) const {
    return nibbles(vorrq_u8(pairs(p), pairs(p + kWidth))) != 0;
  }
  static Mask same(const unsigned char* a, const unsigned char* b) {
    return nibbles(vceqq_u8(vld1q_u8(a), vld1q_u8(b))) & kAll;
  }
};

#endif

}  // namespace mervane

#endif  // MERVANE_PATCH_BYTE_VECTORS_H_
