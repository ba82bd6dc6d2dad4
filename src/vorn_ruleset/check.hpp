#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mutation.hpp"
#include "rule_tree.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"
#include "vorn_math/pcg32.hpp"
#include "working_state.hpp"

namespace vorn::ruleset {

// The outcome of one check; the state it produced is the WorkingState's.
struct ActionResult {
  std::optional<std::int64_t> natural;
  std::string_view degree;
  std::vector<AppliedMutation> applied;
  std::int64_t roll = 0;
  std::int64_t dc = 0;
  std::int64_t delta = 0;
};

// Validation is compilation: the first error in the check's order, or the
// tree that passed every static check.
[[nodiscard]] Result<CompiledCheck> compile_check(const json::Value& check);
// Changes the world in place; on failure the world may hold partial changes
// (callers run it in a transaction).
[[nodiscard]] Result<ActionResult> eval_check_core(WorkingState& world, const CompiledCheck& check,
                                                   std::string_view actor,
                                                   std::optional<std::string_view> target, math::DieRoller& roller);

}  // namespace vorn::ruleset
