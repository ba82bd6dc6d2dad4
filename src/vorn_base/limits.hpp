#pragma once
#include <cstdint>

namespace vorn {

// Integers every sibling can hold exactly, doubles included: |n| <= 2^53 - 1.
inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;

// Nesting of arrays and objects together that the reader admits; opening one
// more level fails. Fast paths over raw text give up at the same depth.
inline constexpr int MAX_JSON_NESTING = 127;

// Deepest level whose value the canonical form still writes; one more is an
// error.
inline constexpr int MAX_CANONICAL_DEPTH = 256;

}  // namespace vorn
