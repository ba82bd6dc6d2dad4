#pragma once
#include <span>
#include <string_view>
#include <vector>

namespace vorn::text {

// The canonical form of a tag list: each text once, in UTF-16 order.
[[nodiscard]] std::vector<std::string_view> normalize_tags(std::span<const std::string_view> tags);

}  // namespace vorn::text
