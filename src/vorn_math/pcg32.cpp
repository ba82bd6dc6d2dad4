#include "pcg32.hpp"

namespace vorn::math {

__extension__ typedef unsigned __int128 u128;

std::uint32_t Pcg32::roll_die(std::uint32_t sides) {
  if (sides == 0) return 0;
  // Draws below the threshold would bias the low faces; redraw them.
  std::uint32_t threshold = (0u - sides) % sides;
  std::uint32_t x = next_u32();
  while (x < threshold) x = next_u32();
  return x % sides + 1;
}

std::uint64_t roll_dice(std::uint64_t seed, std::uint32_t count, std::uint32_t sides) {
  if (count == 0 || sides == 0) return 0;
  Pcg32 g = Pcg32::seeded(seed);
  std::uint32_t threshold = (0u - sides) % sides;
  // The divisor is fixed for the whole run, so the remainder comes from a
  // precomputed reciprocal (exact for 32-bit operands) instead of a division
  // per die.
  std::uint64_t reciprocal = ~std::uint64_t{0} / sides + 1;
  std::uint64_t sum = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t x = g.next_u32();
    while (x < threshold) x = g.next_u32();
    std::uint64_t low = reciprocal * x;
    auto rem = static_cast<std::uint32_t>((static_cast<u128>(low) * sides) >> 64);
    sum += std::uint64_t{rem} + 1;
  }
  return sum;
}

}  // namespace vorn::math
