#pragma once
// The prefixes of hashing's messages; the canonical form's error names
// follow them (canon_error_name).
#include <string_view>

namespace vorn::snapshot::msg {

inline constexpr std::string_view STATE_HASH = "hash: ";
inline constexpr std::string_view REGION_HASH = "region hash: ";

}  // namespace vorn::snapshot::msg
