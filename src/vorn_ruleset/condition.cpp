#include "condition.hpp"

#include "expression.hpp"
#include "limits.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "numbers.hpp"

namespace vorn::ruleset {

namespace {

using json::Value;

bool is_quantity_test(std::string_view type) {
  return type == "delta_gte" || type == "delta_lte" || type == "nat_roll_eq" || type == "nat_roll_gte" ||
         type == "nat_roll_lte";
}

bool is_compare_op(std::string_view op) {
  return op == "gte" || op == "lte" || op == "gt" || op == "lt" || op == "eq" || op == "ne";
}

}  // namespace

Result<void> validate_degree_cond(const Value* condition, ValidationBudget& budget, int depth, bool each_allowed) {
  if (++budget.nodes > MAX_AST_NODES) return fail(msg::NODE_BUDGET);
  if (depth > MAX_AST_DEPTH) return fail(msg::COND_DEPTH);
  std::optional<std::string_view> type = string_field(condition, "type");
  if (!type) return fail(msg::MALFORMED_COND);
  if (*type == "or" || *type == "and") {
    const Value* members = field(condition, "conditions");
    bool is_and = *type == "and";
    if (members == nullptr || !members->is_array() || (is_and && members->items().empty())) {
      return fail(is_and ? msg::AND_ARRAY : msg::OR_ARRAY);
    }
    for (const Value& member : members->items()) {
      VORN_CHECK(validate_degree_cond(&member, budget, depth + 1, each_allowed));
    }
    return {};
  }
  if (*type == "has_tag") {
    std::optional<std::string_view> target = string_field(condition, "target");
    if (!target) return fail(msg::HAS_TAG_TARGET);
    VORN_CHECK(validate_target_ref(*target, each_allowed));
    std::optional<std::string_view> tag = string_field(condition, "tag");
    if (!tag) return fail(msg::TAG_NOT_STRING);
    return assert_clean_name(*tag, "tag");
  }
  if (*type == "compare") {
    std::string_view op = string_field(condition, "op").value_or("");
    if (!is_compare_op(op)) return fail(msg::unknown_compare_op(op));
    VORN_CHECK(validate_operand(field(condition, "left"), budget, each_allowed));
    return validate_operand(field(condition, "right"), budget, each_allowed);
  }
  if (is_quantity_test(*type)) {
    if (budget.trigger) return fail(msg::not_in_trigger(*type));
    VORN_CHECK(value_int(field(condition, "value"), *type));
    return {};
  }
  return fail(msg::unknown_condition(*type));
}

Result<bool> match_condition(const Value* condition, const World& world, const EvalContext& context,
                             const CheckQuantities* quantities, int depth) {
  if (depth > MAX_AST_DEPTH) return fail(msg::COND_DEPTH);
  std::optional<std::string_view> type = string_field(condition, "type");
  if (!type) return fail(msg::MALFORMED_COND);
  if (*type == "or" || *type == "and") {
    bool is_and = *type == "and";
    const Value* members = field(condition, "conditions");
    if (members == nullptr || !members->is_array()) return fail(is_and ? msg::AND_ARRAY : msg::OR_ARRAY);
    for (const Value& member : members->items()) {
      VORN_TRY(holds, match_condition(&member, world, context, quantities, depth + 1));
      if (holds != is_and) return holds;  // first true decides "or", first false decides "and"
    }
    return is_and;
  }
  if (*type == "compare") {
    VORN_TRY(left, resolve_operand(field(condition, "left"), world, context, quantities));
    VORN_TRY(right, resolve_operand(field(condition, "right"), world, context, quantities));
    if (!left || !right) return false;
    std::string_view op = string_field(condition, "op").value_or("");
    if (!is_compare_op(op)) return fail(msg::unknown_compare_op(op));
    std::int64_t a = *left, b = *right;
    if (op == "gte") return a >= b;
    if (op == "lte") return a <= b;
    if (op == "gt") return a > b;
    if (op == "lt") return a < b;
    if (op == "eq") return a == b;
    return a != b;
  }
  if (*type == "has_tag") {
    std::optional<std::string_view> target = string_field(condition, "target");
    if (!target) return fail(msg::HAS_TAG_TARGET);
    VORN_TRY(id, resolve_target_rc(*target, context));
    std::optional<std::string_view> tag = string_field(condition, "tag");
    if (!tag) return fail(msg::TAG_NOT_STRING);
    const Value* entity = world.find_entity(id);
    return entity != nullptr && entity_has_tag(*entity, *tag);
  }
  if (is_quantity_test(*type)) {
    VORN_TRY(q, require_q(quantities, *type));
    VORN_TRY(value, value_int(field(condition, "value"), *type));
    if (*type == "delta_gte") return q->delta >= value;
    if (*type == "delta_lte") return q->delta <= value;
    if (!q->natural) return false;
    if (*type == "nat_roll_eq") return *q->natural == value;
    if (*type == "nat_roll_gte") return *q->natural >= value;
    return *q->natural <= value;
  }
  return fail(msg::unknown_condition(*type));
}

}  // namespace vorn::ruleset
