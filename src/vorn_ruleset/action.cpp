/*
 * Runs the two kinds of action, a check and a triggered mutation list, as one transaction each on
 * a WorkingState. Entries taking a seed build a Pcg32 with seeded(); the `_with_rng` entries draw
 * from the caller's DieRoller. Each entry compiles its rules first and then goes through
 * resolve_check or apply_trigger_core, which call world.begin() and hand the outcome to
 * in_transaction to commit or roll back. The `_from_json` forms parse their text arguments, act on
 * a WorkingState over the parsed state, and write the result text.
 */
#include "action.hpp"

#include "messages.hpp"
#include "vorn_json/buffers.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_json/result_text.hpp"
#include "vorn_json/sink.hpp"
#include "vorn_json/writer.hpp"

namespace vorn::ruleset {

namespace {

// Commits on success, rolls the world back on failure.
template <class T>
Result<T> in_transaction(WorkingState& world, Result<T> outcome) {
  // The outcome is already computed when this runs: callers call world.begin() as a statement and
  // only then evaluate the expression passed here, so the work falls between begin and commit or
  // rollback.
  if (outcome) {
    world.commit();
  } else {
    world.rollback();
  }
  return outcome;
}

}  // namespace

Result<ActionResult> resolve_check(WorkingState& world, const CompiledCheck& check, std::string_view actor,
                                   std::optional<std::string_view> target, math::DieRoller& roller) {
  // Must come before the evaluation, which is the argument of the next call and so runs only once
  // begin has returned.
  world.begin();
  return in_transaction(world, eval_check_core(world, check, actor, target, roller));
}

Result<ActionResult> evaluate_action_with_rng(WorkingState& world, const json::Value& check, std::string_view actor,
                                              std::optional<std::string_view> target, math::DieRoller& roller) {
  VORN_TRY(compiled, compile_check(check));
  return resolve_check(world, compiled, actor, target, roller);
}

Result<ActionResult> evaluate_action(WorkingState& world, const json::Value& check, std::string_view actor,
                                     std::optional<std::string_view> target, std::uint64_t seed) {
  VORN_TRY(compiled, compile_check(check));
  // Made only after compilation succeeded; seeded() leaves steps() at 2, the same as the classic
  // two seeding steps.
  math::Pcg32 roller = math::Pcg32::seeded(seed);
  return resolve_check(world, compiled, actor, target, roller);
}

Result<CompiledMutations> compile_triggered_mutations(const json::Value& mutations) {
  if (!mutations.is_array()) return fail(msg::MUTATIONS_NOT_ARRAY);
  Compiler compiler;
  // Compiles in trigger context, which is the validation this entry provides; a non-array input is
  // refused before any compilation.
  compiler.budget.trigger = true;
  VORN_TRY(list, compile_mutation_slice(mutations, compiler, 0, 1, false));
  return CompiledMutations{.tree = std::move(compiler.tree), .list = list};
}

Result<MutationsResolution> apply_trigger_core(WorkingState& world, const CompiledMutations& mutations,
                                               std::string_view actor, std::optional<std::string_view> target,
                                               math::DieRoller& roller) {
  EvalContext context{.actor = actor, .target = target, .each = std::nullopt, .natural = std::nullopt,
                      .roller = roller};
  MutationsResolution resolution;
  world.begin();
  // Applied mutations are appended straight into resolution.applied; on failure the world is
  // rolled back and only the message is returned, so any partly filled list is dropped.
  VORN_CHECK(in_transaction(
      world, apply_mutation_list(mutations.tree, mutations.list, world, context, nullptr, resolution.applied)));
  return resolution;
}

Result<MutationsResolution> apply_triggered_mutations_with_rng(WorkingState& world, const json::Value& mutations,
                                                               std::string_view actor,
                                                               std::optional<std::string_view> target,
                                                               math::DieRoller& roller) {
  VORN_TRY(compiled, compile_triggered_mutations(mutations));
  return apply_trigger_core(world, compiled, actor, target, roller);
}

Result<MutationsResolution> apply_triggered_mutations(WorkingState& world, const json::Value& mutations,
                                                      std::string_view actor, std::optional<std::string_view> target,
                                                      std::uint64_t seed) {
  VORN_TRY(compiled, compile_triggered_mutations(mutations));
  math::Pcg32 roller = math::Pcg32::seeded(seed);
  return apply_trigger_core(world, compiled, actor, target, roller);
}

// An absent natural roll is written as null. The members are passed in key order, and the degree
// goes through json::to_string so it is written as a quoted JSON string.
void write_action_result(const ActionResult& result, const json::Value* state, std::string& out) {
  std::string natural = result.natural ? std::to_string(*result.natural) : "null";
  out.push_back('{');
  json::append_result_tail(out,
                           {{"dc", std::to_string(result.dc)},
                            {"degree", json::to_string(json::Value::string_view_of(result.degree))},
                            {"delta", std::to_string(result.delta)},
                            {"natural", natural},
                            {"roll", std::to_string(result.roll)}},
                           state);
}

Result<std::string> evaluate_action_from_json(std::string_view state_json, std::string_view check_json,
                                              std::string_view actor, std::optional<std::string_view> target,
                                              std::uint64_t seed) {
  // The result embeds the state, so the output buffer below is sized from the length of the state
  // text.
  VORN_TRY(state, json::parse_argument(state_json, "state", json::Strings::BorrowedWithText));
  VORN_TRY(check, json::parse_argument(check_json, "check"));
  WorkingState world(state.root, state.arena);
  VORN_TRY(result, evaluate_action(world, check.root, actor, target, seed));
  std::string out = json::text_buffer(json::result_capacity(state_json.size()));
  write_action_result(result, &state.root, out);
  return out;
}

Result<std::string> apply_triggered_mutations_from_json(std::string_view state_json, std::string_view mutations_json,
                                                        std::string_view actor,
                                                        std::optional<std::string_view> target, std::uint64_t seed) {
  VORN_TRY(state, json::parse_argument(state_json, "state", json::Strings::BorrowedWithText));
  VORN_TRY(mutations, json::parse_argument(mutations_json, "mutations"));
  WorkingState world(state.root, state.arena);
  VORN_CHECK(apply_triggered_mutations(world, mutations.root, actor, target, seed));
  std::string out = json::text_buffer(json::result_capacity(state_json.size()));
  // Only the changed state is returned; the list of applied mutations in the resolution is not
  // written.
  json::write(state.root, out);
  return out;
}

}  // namespace vorn::ruleset
