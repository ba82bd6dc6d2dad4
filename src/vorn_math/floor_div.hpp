#pragma once
#include <cstdint>

#include "vorn_base/result.hpp"

namespace vorn::math {

// The mathematical floor of a / b; fails on b = 0 and on the one quotient
// that overflows.
[[nodiscard]] Result<std::int64_t> floor_div(std::int64_t a, std::int64_t b);

}  // namespace vorn::math
