#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "context.hpp"
#include "rule_tree.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"
#include "working_state.hpp"

namespace vorn::ruleset {

// What one compilation builds and what its budget has spent so far.
struct Compiler {
  RuleTree tree;
  ValidationBudget budget;
};

// "NdS", "NdS+M", "NdS-M"; no whitespace, lower-case d.
[[nodiscard]] Result<DiceSpec> parse_dice(std::string_view equation);
[[nodiscard]] Result<void> charge_dice(ValidationBudget& budget, std::int64_t count, std::int64_t multiplicity);

[[nodiscard]] Result<NodeIndex> compile_expr(const json::Value* node, Compiler& compiler, int depth,
                                             std::int64_t multiplicity, bool each_allowed);
[[nodiscard]] Result<std::int64_t> eval_expr(const RuleTree& tree, NodeIndex node, const WorkingState& world,
                                             EvalContext& context);

[[nodiscard]] Result<Operand> compile_operand(const json::Value* operand, Compiler& compiler, bool each_allowed);
// Absent only for "natural" when the check rolled no die.
[[nodiscard]] Result<std::optional<std::int64_t>> resolve_operand(const Operand& operand, const WorkingState& world,
                                                                  const EvalContext& context,
                                                                  const CheckQuantities* quantities);

}  // namespace vorn::ruleset
