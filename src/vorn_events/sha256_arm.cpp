// SHA-256 with the ARMv8 SHA-2 instructions. Only these functions are built
// for them, and the path is taken only when the kernel reports them.
#include "sha256.hpp"

#if defined(__aarch64__)
#include <arm_neon.h>
#include <sys/auxv.h>

#ifndef HWCAP_SHA2
// Defined only when the system headers lack the name.
#define HWCAP_SHA2 (1 << 6)
#endif

#if defined(__clang__)
// Clang and GCC spell the target feature differently; either way, only the functions marked with
// it use the SHA-2 instructions.
#define VORN_ARMV8_SHA2 __attribute__((target("sha2")))
#else
#define VORN_ARMV8_SHA2 __attribute__((target("+sha2")))
#endif

namespace vorn::events::detail {

namespace {

// Four rounds (group g of 16); `current` holds words 4g..4g+3 and becomes
// words 4g+16..4g+19 for a later group.
template <int g>
VORN_ARMV8_SHA2 __attribute__((always_inline)) inline void four_rounds(uint32x4_t& abcd, uint32x4_t& efgh,
                                                                       uint32x4_t& current, uint32x4_t next,
                                                                       uint32x4_t after_next, uint32x4_t last) {
  // Adds this group's round constants to its four message words before the rounds consume them.
  const uint32x4_t words = vaddq_u32(current, vld1q_u32(ROUND_CONSTANTS + 4 * g));
  // Groups 12 to 15 would produce words 64 and up, which no round uses, so their schedule steps
  // are compiled out.
  if constexpr (g < 12) current = vsha256su0q_u32(current, next);
  // The second hash instruction needs abcd as it was before the first one updated it.
  const uint32x4_t abcd_before = abcd;
  abcd = vsha256hq_u32(abcd, efgh, words);
  efgh = vsha256h2q_u32(efgh, abcd_before, words);
  // Finishes the new words with words from the two later groups; current was already read into
  // words above.
  if constexpr (g < 12) current = vsha256su1q_u32(current, after_next, last);
}

}  // namespace

// Keeps the state in two vector registers across all count blocks and stores it back once at the
// end.
VORN_ARMV8_SHA2 void compress_armv8(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
  uint32x4_t abcd = vld1q_u32(state);
  uint32x4_t efgh = vld1q_u32(state + 4);
  for (; count > 0; --count, blocks += Sha256::BLOCK) {
    const uint32x4_t abcd_before = abcd;
    const uint32x4_t efgh_before = efgh;
    // vrev32q_u8 reverses the bytes in each 32-bit lane, turning the block's big-endian words into
    // lane values.
    uint32x4_t m0 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks)));
    uint32x4_t m1 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 16)));
    uint32x4_t m2 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 32)));
    uint32x4_t m3 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 48)));
    // The four message registers rotate by one on each call, so the register holding words
    // 4g..4g+3 is always the one passed as current.
    four_rounds<0>(abcd, efgh, m0, m1, m2, m3);
    four_rounds<1>(abcd, efgh, m1, m2, m3, m0);
    four_rounds<2>(abcd, efgh, m2, m3, m0, m1);
    four_rounds<3>(abcd, efgh, m3, m0, m1, m2);
    four_rounds<4>(abcd, efgh, m0, m1, m2, m3);
    four_rounds<5>(abcd, efgh, m1, m2, m3, m0);
    four_rounds<6>(abcd, efgh, m2, m3, m0, m1);
    four_rounds<7>(abcd, efgh, m3, m0, m1, m2);
    four_rounds<8>(abcd, efgh, m0, m1, m2, m3);
    four_rounds<9>(abcd, efgh, m1, m2, m3, m0);
    four_rounds<10>(abcd, efgh, m2, m3, m0, m1);
    four_rounds<11>(abcd, efgh, m3, m0, m1, m2);
    four_rounds<12>(abcd, efgh, m0, m1, m2, m3);
    four_rounds<13>(abcd, efgh, m1, m2, m3, m0);
    four_rounds<14>(abcd, efgh, m2, m3, m0, m1);
    four_rounds<15>(abcd, efgh, m3, m0, m1, m2);
    // The per-block feed-forward, as in the portable code.
    abcd = vaddq_u32(abcd, abcd_before);
    efgh = vaddq_u32(efgh, efgh_before);
  }
  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}

// Asks the kernel's auxiliary vector whether the CPU reports the SHA-2 instructions.
bool cpu_has_armv8_sha2() { return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0; }

}  // namespace vorn::events::detail
#endif
