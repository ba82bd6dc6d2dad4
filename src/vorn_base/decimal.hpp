#pragma once
#include <charconv>
#include <concepts>
#include <string>

namespace vorn {

// An integer's decimal text: a count in a result, a field of a signed
// message, or the key an epoch or frame number is filed under.
template <std::integral Int>
[[nodiscard]] std::string decimal(Int n) {
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
  return std::string(buffer, r.ptr);
}

}  // namespace vorn
