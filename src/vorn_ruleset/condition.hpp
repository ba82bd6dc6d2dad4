#pragma once
#include "context.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"
#include "world.hpp"

namespace vorn::ruleset {

[[nodiscard]] Result<void> validate_degree_cond(const json::Value* condition, ValidationBudget& budget, int depth,
                                                bool each_allowed);
// `quantities` is null in trigger context.
[[nodiscard]] Result<bool> match_condition(const json::Value* condition, const World& world,
                                           const EvalContext& context, const CheckQuantities* quantities, int depth);

}  // namespace vorn::ruleset
