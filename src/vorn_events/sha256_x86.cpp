// SHA-256 with the x86 SHA extensions. Only these functions are built for
// them; the rest of the module stays baseline x86-64, and the path is taken
// only when cpuid says the CPU has them.
#include "sha256.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

#define VORN_SHA_NI __attribute__((target("sha,sse4.1,ssse3")))

namespace vorn::events::detail {

namespace {

// Four rounds (group g of 16). `current` holds words 4g..4g+3; the schedule
// for later groups runs alongside, as the instructions are designed to.
template <int g>
VORN_SHA_NI __attribute__((always_inline)) inline void four_rounds(__m128i& abef, __m128i& cdgh, __m128i& current,
                                                                   __m128i& next, __m128i& previous) {
  __m128i words = _mm_add_epi32(current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ROUND_CONSTANTS + 4 * g)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
  if constexpr (g >= 3 && g <= 14) {
    next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(current, previous, 4)), current);
  }
  words = _mm_shuffle_epi32(words, 0x0E);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
  if constexpr (g >= 1 && g <= 12) previous = _mm_sha256msg1_epu32(previous, current);
}

}  // namespace

VORN_SHA_NI void compress_sha_ni(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);

  for (; count > 0; --count, blocks += Sha256::BLOCK) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    const auto* in = reinterpret_cast<const __m128i*>(blocks);
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byte_swap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap);
    four_rounds<0>(abef, cdgh, m0, m1, m3);
    four_rounds<1>(abef, cdgh, m1, m2, m0);
    four_rounds<2>(abef, cdgh, m2, m3, m1);
    four_rounds<3>(abef, cdgh, m3, m0, m2);
    four_rounds<4>(abef, cdgh, m0, m1, m3);
    four_rounds<5>(abef, cdgh, m1, m2, m0);
    four_rounds<6>(abef, cdgh, m2, m3, m1);
    four_rounds<7>(abef, cdgh, m3, m0, m2);
    four_rounds<8>(abef, cdgh, m0, m1, m3);
    four_rounds<9>(abef, cdgh, m1, m2, m0);
    four_rounds<10>(abef, cdgh, m2, m3, m1);
    four_rounds<11>(abef, cdgh, m3, m0, m2);
    four_rounds<12>(abef, cdgh, m0, m1, m3);
    four_rounds<13>(abef, cdgh, m1, m2, m0);
    four_rounds<14>(abef, cdgh, m2, m3, m1);
    four_rounds<15>(abef, cdgh, m3, m0, m2);
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool cpu_has_sha_ni() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

}  // namespace vorn::events::detail
#endif
