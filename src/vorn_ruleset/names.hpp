#pragma once
#include <optional>
#include <string_view>

#include "context.hpp"
#include "rule_tree.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"

namespace vorn::ruleset {

// Property and tag names: not "__proto__", non-empty, at most 256 UTF-16
// units, already NFC. `label` is "property" or "tag".
[[nodiscard]] Result<void> assert_clean_name(std::string_view name, std::string_view label);

// Target references: "actor", "self", "target", "each"; "each" only inside
// a foreach_target body.
[[nodiscard]] Result<TargetRef> compile_target_ref(std::string_view ref, bool each_allowed);
[[nodiscard]] Result<std::string_view> resolve_target(TargetRef ref, const EvalContext& context);

[[nodiscard]] Result<const CheckQuantities*> require_q(const CheckQuantities* quantities, std::string_view label);

// A field of a rule node: null when the node is not an object or lacks it.
[[nodiscard]] const json::Value* field(const json::Value* node, std::string_view key);
[[nodiscard]] std::optional<std::string_view> string_field(const json::Value* node, std::string_view key);

}  // namespace vorn::ruleset
