#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "expression.hpp"
#include "rule_tree.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/sink.hpp"
#include "vorn_json/value.hpp"
#include "working_state.hpp"

namespace vorn::ruleset {

// One applied leaf mutation. The views point into the working state's arena
// or the rule document, both alive for the whole call.
struct AppliedMutation {
  MutationOp op;
  std::string_view target;
  std::optional<std::string_view> property;
  std::optional<std::string_view> tag;
  std::optional<std::int64_t> previous;
  std::optional<std::int64_t> next;
};

struct MutationsResolution {
  std::vector<AppliedMutation> applied;
};

// The applied mutations as a JSON array, each as a tick event records it.
void write_applied(const std::vector<AppliedMutation>& applied, json::Sink& sink);

[[nodiscard]] Result<void> charge_applied(ValidationBudget& budget, std::int64_t multiplicity);
[[nodiscard]] Result<NodeSpan> compile_mutation_slice(const json::Value& list, Compiler& compiler, int depth,
                                                      std::int64_t multiplicity, bool each_allowed);
// Applies the list's nodes in order, changing the working state in place.
[[nodiscard]] Result<void> apply_mutation_list(const RuleTree& tree, NodeSpan list, WorkingState& world,
                                               EvalContext& context, const CheckQuantities* quantities,
                                               std::vector<AppliedMutation>& applied);

}  // namespace vorn::ruleset
