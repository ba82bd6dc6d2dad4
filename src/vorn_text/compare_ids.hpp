#pragma once
#include <compare>
#include <string_view>

namespace vorn::text {

struct NormalizedNumeric {
  bool negative;
  std::string_view digits;  // no leading zeros, at least one digit
};

// Strips the sign and leading zeros of a numeric id; "-0" is not negative.
[[nodiscard]] NormalizedNumeric normalize_numeric(std::string_view s);

// The total order on entity and player ids: numeric ids first, by value;
// other ids by bytes; equal values fall back to bytes ("-0" < "0").
[[nodiscard]] std::strong_ordering compare_ids(std::string_view a, std::string_view b);

}  // namespace vorn::text
