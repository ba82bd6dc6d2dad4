#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "context.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"
#include "world.hpp"

namespace vorn::ruleset {

struct DiceSpec {
  std::int64_t count;
  std::int64_t sides;
  std::int64_t modifier;
};

// "NdS", "NdS+M", "NdS-M"; no whitespace, lower-case d.
[[nodiscard]] Result<DiceSpec> parse_dice(std::string_view equation);
[[nodiscard]] Result<void> charge_dice(ValidationBudget& budget, std::int64_t count, std::int64_t multiplicity);

[[nodiscard]] Result<void> validate_expr(const json::Value* node, ValidationBudget& budget, int depth,
                                         std::int64_t multiplicity, bool each_allowed);
[[nodiscard]] Result<std::int64_t> eval_expr(const json::Value* node, const World& world, EvalContext& context,
                                             int depth);

[[nodiscard]] Result<void> validate_operand(const json::Value* operand, ValidationBudget& budget, bool each_allowed);
// Absent only for "natural" when the check rolled no die.
[[nodiscard]] Result<std::optional<std::int64_t>> resolve_operand(const json::Value* operand, const World& world,
                                                                  const EvalContext& context,
                                                                  const CheckQuantities* quantities);

}  // namespace vorn::ruleset
