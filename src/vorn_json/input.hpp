#pragma once
// Reading an input object's members: every layer reads its inputs (and the
// rules library its rule nodes) through these, so a member that is absent,
// or whose holder is not an object, reads the same way everywhere.
#include <cstdint>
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

// Where a member's object or array value starts in `text`, the text the
// document was parsed from with its strings borrowed; none when the key was
// copied (it held an escape) or the value is a scalar: npos.
[[nodiscard]] inline std::size_t member_offset(const Member& member, std::string_view text) {
  if (!member.value.is_object() && !member.value.is_array()) return std::string_view::npos;
  // Compared as addresses: the key may live in the arena instead.
  auto key = reinterpret_cast<std::uintptr_t>(member.key.data());
  auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  if (key < begin || key + member.key.size() >= begin + text.size()) return std::string_view::npos;
  // Only the closing quote, blanks and the colon stand before the value.
  return text.find_first_of("{[", key - begin + member.key.size() + 1);
}

// The bytes of the value starting at `offset` (see member_offset). The text
// is valid JSON, so matching brackets outside strings finds its end.
[[nodiscard]] inline std::string_view value_text_at(std::string_view text, std::size_t offset) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = offset; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return text.substr(offset, i + 1 - offset);
    }
  }
  return text.substr(offset);
}

}  // namespace vorn::json
