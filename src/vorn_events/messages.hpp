#pragma once
// The prefixes of signing's messages; the canonical form's error names
// follow them (canon_error_name).
#include <string_view>

namespace vorn::events::msg {

inline constexpr std::string_view INVALID_PAYLOAD = "invalid payload JSON: ";
inline constexpr std::string_view NON_CANONICAL_PAYLOAD = "non-canonicalizable payload: ";

}  // namespace vorn::events::msg
