#pragma once
#include <string>
#include <string_view>

#include "value.hpp"

namespace vorn::json {

// Compact text: no whitespace, members in key byte order.
void write(const Value& value, std::string& out);
[[nodiscard]] std::string to_string(const Value& value);

// The string quoting shared by the compact writer and the canonical form.
void append_quoted(std::string_view text, std::string& out);
// Shortest round-trip digits; positional for exponents -5..15 (always with a
// fraction part), scientific otherwise ("1e+16", "1.5e-7").
void append_double(double d, std::string& out);

}  // namespace vorn::json
