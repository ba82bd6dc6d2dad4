#pragma once
#include <optional>
#include <string_view>

#include "context.hpp"
#include "rule_tree.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/input.hpp"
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

// Rule nodes are read like any input object.
using json::field;
using json::string_field;

}  // namespace vorn::ruleset
