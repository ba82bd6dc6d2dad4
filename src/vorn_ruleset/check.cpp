#include "check.hpp"

#include <algorithm>

#include "condition.hpp"
#include "expression.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "numbers.hpp"
#include "vorn_text/utf.hpp"

namespace vorn::ruleset {

namespace {

using json::Value;

// Consulted in this order; the first whose condition holds is the degree.
constexpr std::string_view GRADED_DEGREES[] = {"critical_success", "success", "failure", "critical_failure"};

}  // namespace

Result<void> validate_check(const Value& check) {
  if (string_field(&check, "type") != std::optional<std::string_view>("check")) return fail(msg::EXPECTED_CHECK);
  ValidationBudget budget;
  VORN_CHECK(validate_expr(field(&check, "roll"), budget, 0, 1, false));
  VORN_CHECK(validate_expr(field(&check, "dc"), budget, 0, 1, false));
  const Value* degrees = field(&check, "degrees");
  if (degrees == nullptr || !degrees->is_object()) return fail(msg::DEGREES_NOT_OBJECT);
  std::vector<const json::Member*> order;
  for (const json::Member& m : degrees->members()) order.push_back(&m);
  std::sort(order.begin(), order.end(),
            [](const json::Member* a, const json::Member* b) { return text::compare_utf16(a->key, b->key) < 0; });
  for (const json::Member* degree : order) {
    VORN_CHECK(validate_degree_cond(field(&degree->value, "condition"), budget, 0, false));
    const Value* mutations = field(&degree->value, "mutations");
    if (mutations == nullptr || !mutations->is_array()) return fail(msg::MUTATIONS_NOT_ARRAY);
    VORN_CHECK(validate_mutation_slice(*mutations, budget, 0, 1, false));
  }
  return {};
}

Result<ActionResult> eval_check_core(World& world, const Value& check, std::string_view actor,
                                     std::optional<std::string_view> target, math::DieRoller& roller) {
  EvalContext context{actor, target, std::nullopt, std::nullopt, roller};
  ActionResult result;
  VORN_TRY(roll, eval_expr(field(&check, "roll"), world, context, 0));
  result.natural = context.natural;  // the check's natural roll: dice of `dc` do not count
  VORN_TRY(dc, eval_expr(field(&check, "dc"), world, context, 0));
  VORN_TRY(delta, assert_int128(i128{roll} - dc, "delta"));
  const Value* degrees = field(&check, "degrees");
  if (degrees == nullptr || !degrees->is_object()) return fail(msg::DEGREES_NOT_OBJECT);
  result.roll = roll;
  result.dc = dc;
  result.delta = delta;
  CheckQuantities quantities{result.natural, roll, dc, delta};

  result.degree = "none";
  const Value* chosen = nullptr;
  for (std::string_view name : GRADED_DEGREES) {
    const Value* entry = degrees->find(name);
    if (entry == nullptr) continue;
    VORN_TRY(holds, match_condition(field(entry, "condition"), world, context, &quantities, 0));
    if (holds) {
      result.degree = name;
      chosen = entry;
      break;
    }
  }
  if (const Value* mutations = field(chosen, "mutations"); mutations != nullptr && mutations->is_array()) {
    for (const Value& node : mutations->items()) {
      VORN_CHECK(apply_mutation_node(node, world, context, &quantities, result.applied));
    }
  }
  return result;
}

}  // namespace vorn::ruleset
