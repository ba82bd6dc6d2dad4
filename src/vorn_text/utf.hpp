#pragma once
#include <compare>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vorn::text {

// Where the first ill-formed UTF-8 sequence starts (overlong forms, surrogates
// and values above U+10FFFF included), or nothing when the text is well-formed.
// Text from outside the engine passes this before anything else reads it.
[[nodiscard]] std::optional<std::size_t> first_ill_formed_utf8(std::string_view bytes);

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
