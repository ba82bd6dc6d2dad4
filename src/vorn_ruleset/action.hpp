#pragma once
// The two kinds of action: a check, and a triggered mutation list. The
// seeded entries make their own generator; the `_with_rng` ones draw from
// the caller's, so all actions of a tick share one sequence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "mutation.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"
#include "vorn_math/pcg32.hpp"
#include "working_state.hpp"

namespace vorn::ruleset {

// Each runs as one transaction on the world: on failure the world is exactly
// as before the call and only the message is returned. These compile their
// rules first, so a rejected rule never advances the roller.
[[nodiscard]] Result<ActionResult> evaluate_action(WorkingState& world, const json::Value& check,
                                                   std::string_view actor,
                                                   std::optional<std::string_view> target, std::uint64_t seed);
[[nodiscard]] Result<ActionResult> evaluate_action_with_rng(WorkingState& world, const json::Value& check,
                                                            std::string_view actor,
                                                            std::optional<std::string_view> target,
                                                            math::DieRoller& roller);

// Validation is compilation, in trigger context.
[[nodiscard]] Result<CompiledMutations> compile_triggered_mutations(const json::Value& mutations);
[[nodiscard]] Result<MutationsResolution> apply_triggered_mutations(WorkingState& world, const json::Value& mutations,
                                                                   std::string_view actor,
                                                                   std::optional<std::string_view> target,
                                                                   std::uint64_t seed);
[[nodiscard]] Result<MutationsResolution> apply_triggered_mutations_with_rng(WorkingState& world,
                                                                             const json::Value& mutations,
                                                                             std::string_view actor,
                                                                             std::optional<std::string_view> target,
                                                                             math::DieRoller& roller);

// Compiled rules, each as one transaction (what a tick calls after
// compiling each definition once).
[[nodiscard]] Result<MutationsResolution> apply_trigger_core(WorkingState& world, const CompiledMutations& mutations,
                                                             std::string_view actor,
                                                             std::optional<std::string_view> target,
                                                             math::DieRoller& roller);
[[nodiscard]] Result<ActionResult> resolve_check(WorkingState& world, const CompiledCheck& check,
                                                 std::string_view actor,
                                                 std::optional<std::string_view> target, math::DieRoller& roller);

// evaluate_action's result {"dc", "degree", "delta", "natural", "roll",
// "state"}, appended to `out`; a null state leaves "state" out.
void write_action_result(const ActionResult& result, const json::Value* state, std::string& out);

// The entries' text forms: the arguments as the module takes them, the
// result text or the message.
[[nodiscard]] Result<std::string> evaluate_action_from_json(std::string_view state_json, std::string_view check_json,
                                                            std::string_view actor,
                                                            std::optional<std::string_view> target,
                                                            std::uint64_t seed);
[[nodiscard]] Result<std::string> apply_triggered_mutations_from_json(std::string_view state_json,
                                                                      std::string_view mutations_json,
                                                                      std::string_view actor,
                                                                      std::optional<std::string_view> target,
                                                                      std::uint64_t seed);

}  // namespace vorn::ruleset
