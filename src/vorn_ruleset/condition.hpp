/*
 * Declares both halves of degree conditions: compile_condition appends a node to the Compiler's
 * tree and returns its index, and match_condition evaluates that index against the same tree.
 */
#pragma once
#include "context.hpp"
#include "expression.hpp"
#include "rule_tree.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"
#include "working_state.hpp"

namespace vorn::ruleset {

[[nodiscard]] Result<NodeIndex> compile_condition(const json::Value* condition, Compiler& compiler, int depth,
                                                  bool each_allowed);
// `quantities` is null in trigger context.
[[nodiscard]] Result<bool> match_condition(const RuleTree& tree, NodeIndex condition, const WorkingState& world,
                                           const EvalContext& context, const CheckQuantities* quantities);

}  // namespace vorn::ruleset
