#pragma once
// Reading an input object's members: every layer reads its inputs (and the
// rules library its rule nodes) through these, so a member that is absent,
// or whose holder is not an object, reads the same way everywhere.
#include <optional>
#include <string_view>

#include "value.hpp"

namespace vorn::json {

// Null when `node` is null, is not an object, or lacks the member.
[[nodiscard]] inline const Value* field(const Value* node, std::string_view key) {
  if (node == nullptr || !node->is_object()) return nullptr;
  return node->find(key);
}

// The member's text when it is a string.
[[nodiscard]] inline std::optional<std::string_view> string_field(const Value* node, std::string_view key) {
  const Value* v = field(node, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace vorn::json
