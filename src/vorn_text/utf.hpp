#pragma once
#include <compare>
#include <cstddef>
#include <string_view>

namespace vorn::text {

// Length in UTF-16 code units of valid UTF-8 text: what an ECMAScript
// string reports, so a character above U+FFFF counts 2.
[[nodiscard]] std::size_t utf16_length(std::string_view utf8);

// Order of two valid UTF-8 texts by their UTF-16 code units, a proper prefix
// first. Differs from byte order only where a character above U+FFFF meets
// one in U+E000..U+FFFF.
[[nodiscard]] std::strong_ordering compare_utf16(std::string_view a, std::string_view b);

struct Utf16Less {
  bool operator()(std::string_view a, std::string_view b) const { return compare_utf16(a, b) < 0; }
};

}  // namespace vorn::text
