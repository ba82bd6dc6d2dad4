#include "action.hpp"

#include "messages.hpp"

namespace vorn::ruleset {

namespace {

// Commits on success, rolls the world back on failure.
template <class T>
Result<T> in_transaction(World& world, Result<T> outcome) {
  if (outcome) {
    world.commit();
  } else {
    world.rollback();
  }
  return outcome;
}

}  // namespace

Result<ActionResult> resolve_check(World& world, const json::Value& check, std::string_view actor,
                                   std::optional<std::string_view> target, math::DieRoller& roller) {
  world.begin();
  return in_transaction(world, eval_check_core(world, check, actor, target, roller));
}

Result<ActionResult> evaluate_action_with_rng(World& world, const json::Value& check, std::string_view actor,
                                              std::optional<std::string_view> target, math::DieRoller& roller) {
  VORN_CHECK(validate_check(check));
  return resolve_check(world, check, actor, target, roller);
}

Result<ActionResult> evaluate_action(World& world, const json::Value& check, std::string_view actor,
                                     std::optional<std::string_view> target, std::uint64_t seed) {
  VORN_CHECK(validate_check(check));
  math::Pcg32 roller = math::Pcg32::seeded(seed);
  return resolve_check(world, check, actor, target, roller);
}

Result<void> validate_triggered_mutations(const json::Value& mutations) {
  if (!mutations.is_array()) return fail(msg::MUTATIONS_NOT_ARRAY);
  ValidationBudget budget;
  budget.trigger = true;
  return validate_mutation_slice(mutations, budget, 0, 1, false);
}

Result<MutationsResolution> apply_trigger_core(World& world, const json::Value& mutations, std::string_view actor,
                                               std::optional<std::string_view> target, math::DieRoller& roller) {
  if (!mutations.is_array()) return fail(msg::MUTATIONS_NOT_ARRAY);
  EvalContext context{actor, target, std::nullopt, std::nullopt, roller};
  MutationsResolution resolution;
  world.begin();
  for (const json::Value& node : mutations.items()) {
    if (auto r = apply_mutation_node(node, world, context, nullptr, resolution.applied); !r) {
      world.rollback();
      return std::unexpected(std::move(r.error()));
    }
  }
  world.commit();
  return resolution;
}

Result<MutationsResolution> apply_triggered_mutations_with_rng(World& world, const json::Value& mutations,
                                                               std::string_view actor,
                                                               std::optional<std::string_view> target,
                                                               math::DieRoller& roller) {
  VORN_CHECK(validate_triggered_mutations(mutations));
  return apply_trigger_core(world, mutations, actor, target, roller);
}

Result<void> apply_triggered_mutations(World& world, const json::Value& mutations, std::string_view actor,
                                       std::optional<std::string_view> target, std::uint64_t seed) {
  VORN_CHECK(validate_triggered_mutations(mutations));
  math::Pcg32 roller = math::Pcg32::seeded(seed);
  VORN_CHECK(apply_trigger_core(world, mutations, actor, target, roller));
  return {};
}

}  // namespace vorn::ruleset
