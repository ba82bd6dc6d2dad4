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

// True when byte order and UTF-16 order agree for this text against any
// other: it holds no byte that starts a character at or above U+E000.
[[nodiscard]] bool utf16_order_is_byte_order(std::string_view utf8);

}  // namespace vorn::text
