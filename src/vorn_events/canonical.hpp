#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vorn_base/limits.hpp"
#include "vorn_json/value.hpp"

namespace vorn::events {

// Why a value has no canonical text. The names are printed in messages.
enum class CanonError : std::uint8_t {
  NonIntegerNumber,
  UnsafeInteger,
  NegativeZero,
  ForbiddenKey,
  DepthExceeded,
  NonNfc,
};

[[nodiscard]] std::string_view canon_error_name(CanonError error);

// Appends the canonical text of `value` to `out`. On failure `out` holds
// whatever was appended so far; callers drop it.
[[nodiscard]] std::expected<void, CanonError> append_canonical_json(const json::Value& value, std::string& out,
                                                                    int depth = 0);
[[nodiscard]] std::expected<std::string, CanonError> canonical_json(const json::Value& value, int depth = 0);

[[nodiscard]] std::expected<void, CanonError> assert_nfc(std::string_view text);

}  // namespace vorn::events
