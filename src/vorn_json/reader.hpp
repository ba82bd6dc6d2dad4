#pragma once
#include <string_view>

#include "result.hpp"
#include "value.hpp"

namespace vorn::json {

// Nesting limit of arrays and objects together; opening one more level fails.
inline constexpr int MAX_NESTING = 127;

// Parses exactly one JSON value from UTF-8 bytes. The error text is the
// description followed by " at line L column C".
[[nodiscard]] Result<Document> parse(std::string_view text);

}  // namespace vorn::json
