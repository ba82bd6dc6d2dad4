/*
 * Floored integer division that returns an error instead of dividing by zero or overflowing.
 */
#include "floor_div.hpp"

#include <limits>

namespace vorn::math {

Result<std::int64_t> floor_div(std::int64_t a, std::int64_t b) {
  if (b == 0) return std::unexpected(std::string("floor_div by zero"));
  if (a == std::numeric_limits<std::int64_t>::min() && b == -1) {
    return std::unexpected(std::string("floor_div overflow (i64::MIN / -1)"));
  }
  std::int64_t q = a / b;
  // C++ truncates toward zero, so with a remainder and opposite signs step down once: -7/2 gives
  // -3, then -4.
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace vorn::math
