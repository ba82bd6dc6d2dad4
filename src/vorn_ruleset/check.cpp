/*
 * Compiles a check object and evaluates it against a world. compile_check accepts only a "type" of
 * "check". It compiles the "roll" and "dc" expressions and every member of the "degrees" object,
 * taken in UTF-16 key order. Only members whose keys appear in GRADED_DEGREES are stored, each at
 * its index there. eval_check_core evaluates roll and then dc, computes delta, and tries the
 * stored degrees in GRADED_DEGREES order, applying the mutations of the first one whose condition
 * holds.
 */
#include "check.hpp"

#include <algorithm>

#include "condition.hpp"
#include "expression.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "numbers.hpp"
#include "vorn_text/utf.hpp"

namespace vorn::ruleset {

using json::Value;

Result<CompiledCheck> compile_check(const Value& check) {
  if (string_field(&check, "type") != std::optional<std::string_view>("check")) return fail(msg::EXPECTED_CHECK);
  Compiler compiler;
  CompiledCheck compiled;
  VORN_TRY(roll, compile_expr(field(&check, "roll"), compiler, 0, 1, false));
  VORN_TRY(dc, compile_expr(field(&check, "dc"), compiler, 0, 1, false));
  compiled.roll = roll;
  compiled.dc = dc;
  const Value* degrees = field(&check, "degrees");
  if (degrees == nullptr || !degrees->is_object()) return fail(msg::DEGREES_NOT_OBJECT);
  std::vector<const json::Member*> order;
  for (const json::Member& m : degrees->members()) order.push_back(&m);
  // Sorting makes compilation, and therefore the first error reported, independent of the order of
  // keys in the input.
  std::sort(order.begin(), order.end(),
            [](const json::Member* a, const json::Member* b) { return text::compare_utf16(a->key, b->key) < 0; });
  // Every degree is compiled, including keys outside GRADED_DEGREES, so a malformed degree with an
  // unknown key still fails the whole check.
  for (const json::Member* degree : order) {
    VORN_TRY(condition, compile_condition(field(&degree->value, "condition"), compiler, 0, false));
    const Value* mutations = field(&degree->value, "mutations");
    if (mutations == nullptr || !mutations->is_array()) return fail(msg::MUTATIONS_NOT_ARRAY);
    VORN_TRY(list, compile_mutation_slice(*mutations, compiler, 0, 1, false));
    const auto* graded = std::find(std::begin(GRADED_DEGREES), std::end(GRADED_DEGREES), degree->key);
    if (graded != std::end(GRADED_DEGREES)) {
      compiled.graded[static_cast<std::size_t>(graded - std::begin(GRADED_DEGREES))] =
          GradedDegree{.condition = condition, .mutations = list};
    }
  }
  compiled.tree = std::move(compiler.tree);
  return compiled;
}

Result<ActionResult> eval_check_core(WorkingState& world, const CompiledCheck& check, std::string_view actor,
                                     std::optional<std::string_view> target, math::DieRoller& roller) {
  EvalContext context{.actor = actor, .target = target, .each = std::nullopt, .natural = std::nullopt,
                      .roller = roller};
  const RuleTree& tree = check.tree;
  ActionResult result;
  VORN_TRY(roll, eval_expr(tree, check.roll, world, context));
  // Captured before dc is evaluated, because dice rolled for dc would otherwise replace the
  // natural value.
  result.natural = context.natural;  // the check's natural roll: dice of `dc` do not count
  VORN_TRY(dc, eval_expr(tree, check.dc, world, context));
  // The subtraction is done in i128, and assert_int128 rejects the result under the name "delta".
  VORN_TRY(delta, assert_int128(i128{roll} - dc, "delta"));
  result.roll = roll;
  result.dc = dc;
  result.delta = delta;
  CheckQuantities quantities{.natural = result.natural, .roll = roll, .dc = dc, .delta = delta};

  // Stays "none" when no stored degree's condition holds; in that case no mutations are applied.
  result.degree = "none";
  // The order comes from GRADED_DEGREES, not from the input. Only the first degree that holds
  // applies its mutations, and the ones after it are never tested.
  for (std::size_t i = 0; i < check.graded.size(); ++i) {
    const std::optional<GradedDegree>& degree = check.graded[i];
    if (!degree) continue;
    VORN_TRY(holds, match_condition(tree, degree->condition, world, context, &quantities));
    if (holds) {
      result.degree = GRADED_DEGREES[i];
      VORN_CHECK(apply_mutation_list(tree, degree->mutations, world, context, &quantities, result.applied));
      break;
    }
  }
  return result;
}

}  // namespace vorn::ruleset
