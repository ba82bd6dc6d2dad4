#include "mutation.hpp"

#include "condition.hpp"
#include "expression.hpp"
#include "limits.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "numbers.hpp"
#include "vorn_text/tags.hpp"

namespace vorn::ruleset {

namespace {

using json::Value;

bool is_prop_op(std::string_view type) { return type == "set_prop" || type == "add_prop" || type == "sub_prop"; }
bool is_tag_op(std::string_view type) { return type == "add_tag" || type == "remove_tag"; }

// The node's type as a stable literal, for the applied record.
std::string_view op_name(std::string_view type) {
  for (std::string_view name : {"set_prop", "add_prop", "sub_prop", "add_tag", "remove_tag"}) {
    if (name == type) return name;
  }
  return {};
}

Result<void> apply_list(const Value& list, World& world, EvalContext& context, const CheckQuantities* quantities,
                        std::vector<AppliedMutation>& applied) {
  for (const Value& node : list.items()) {
    VORN_CHECK(apply_mutation_node(node, world, context, quantities, applied));
  }
  return {};
}

Result<std::string_view> resolve_mutation_target(const Value& node, const EvalContext& context) {
  std::optional<std::string_view> target = string_field(&node, "target");
  if (!target) return fail(msg::MUTATION_TARGET);
  return resolve_target_rc(*target, context);
}

Result<void> apply_prop(std::string_view type, const Value& node, World& world, EvalContext& context,
                        std::vector<AppliedMutation>& applied) {
  VORN_TRY(id, resolve_mutation_target(node, context));
  VORN_TRY(value, eval_expr(field(&node, "value"), world, context, 0));
  std::optional<std::string_view> property = string_field(&node, "property");
  if (!property) return fail(msg::PROPERTY_NOT_STRING);
  VORN_TRY(old, world.read_prop(id, *property));
  std::int64_t next = value;
  if (type == "add_prop") {
    VORN_TRY(sum, assert_int128(i128{old} + value, "mutated property"));
    next = sum;
  } else if (type == "sub_prop") {
    VORN_TRY(difference, assert_int128(i128{old} - value, "mutated property"));
    next = difference;
  }
  VORN_TRY(entity, world.entity_mut(id));
  Value* properties = entity.value->find("properties");
  if (properties == nullptr || !properties->is_object()) return fail(msg::PROPERTIES_NOT_OBJECT);
  properties->set(world.arena(), *property, Value::integer(next));
  applied.push_back({op_name(type), entity.id, *property, std::nullopt, old, next});
  return {};
}

Result<void> apply_tag(std::string_view type, const Value& node, World& world, EvalContext& context,
                       std::vector<AppliedMutation>& applied) {
  VORN_TRY(id, resolve_mutation_target(node, context));
  std::optional<std::string_view> tag = string_field(&node, "tag");
  if (!tag) return fail(msg::TAG_NOT_STRING);
  VORN_TRY(entity, world.entity_mut(id));
  std::vector<std::string_view> kept;
  if (const Value* tags = entity.value->find("tags"); tags != nullptr && tags->is_array()) {
    for (const Value& t : tags->items()) {
      if (t.is_string() && (type == "add_tag" || t.as_string() != *tag)) kept.push_back(t.as_string());
    }
  }
  json::Arena& arena = world.arena();
  if (type == "add_tag") {
    kept.push_back(arena.copy(*tag));
    kept = text::normalize_tags(kept);
  }
  std::vector<Value> items;
  items.reserve(kept.size());
  for (std::string_view t : kept) items.push_back(Value::string_view_of(t));
  world.write_tags(entity.id, *entity.value, Value::array(arena, items));
  applied.push_back({op_name(type), entity.id, std::nullopt, *tag, std::nullopt, std::nullopt});
  return {};
}

Result<void> apply_foreach(const Value& node, World& world, EvalContext& context, const CheckQuantities* quantities,
                           std::vector<AppliedMutation>& applied) {
  const Value* select = field(&node, "select");
  if (select == nullptr) return fail(msg::FOREACH_SELECT);
  std::optional<std::string_view> tag = string_field(select, "tag");
  if (!tag) return fail(msg::FOREACH_TAG);
  const Value* entities = field(&world.state(), "entities");
  if (entities == nullptr || !entities->is_object()) return fail(msg::ENTITIES_NOT_OBJECT);
  std::size_t count = entities->member_count();
  if (count > MAX_WORLD_ENTITIES) return fail(msg::world_too_large(count));
  std::size_t limit = static_cast<std::size_t>(MAX_FOREACH_LIMIT);
  if (const Value* given = field(select, "limit"); given != nullptr) {
    auto n = value_int(given, "foreach_target select.limit");
    if (!n || *n < 0) return fail(msg::FOREACH_LIMIT);
    limit = static_cast<std::size_t>(*n);
  }
  const Value* body = field(&node, "mutations");
  if (body == nullptr || !body->is_array()) return fail(msg::FOREACH_BODY);
  if (body->items().empty()) return {};  // an empty body changes nothing, whatever it selects
  std::vector<std::string_view> ids = world.select_tagged(*tag, limit);
  std::optional<std::string_view> saved = context.each;
  for (std::string_view id : ids) {
    context.each = id;
    if (auto r = apply_list(*body, world, context, quantities, applied); !r) {
      context.each = saved;
      return r;
    }
  }
  context.each = saved;
  return {};
}

}  // namespace

void write_applied(const std::vector<ruleset::AppliedMutation>& applied, json::Sink& sink) {
  sink.put('[');
  bool first = true;
  for (const ruleset::AppliedMutation& m : applied) {
    if (!first) sink.put(',');
    first = false;
    // Keys in byte order: next, op, previous, property, tag, target.
    sink.put('{');
    if (m.next) {
      sink.put(std::string_view("\"next\":"));
      json::put_integer(*m.next, sink);
      sink.put(',');
    }
    sink.put(std::string_view("\"op\":"));
    json::put_quoted(m.op, sink);
    if (m.previous) {
      sink.put(std::string_view(",\"previous\":"));
      json::put_integer(*m.previous, sink);
    }
    if (m.property) {
      sink.put(std::string_view(",\"property\":"));
      json::put_quoted(*m.property, sink);
    }
    if (m.tag) {
      sink.put(std::string_view(",\"tag\":"));
      json::put_quoted(*m.tag, sink);
    }
    sink.put(std::string_view(",\"target\":"));
    json::put_quoted(m.target, sink);
    sink.put('}');
  }
  sink.put(']');
}

Result<void> charge_applied(ValidationBudget& budget, std::int64_t multiplicity) {
  budget.applied += multiplicity;
  if (budget.applied > MAX_APPLIED_MUTATIONS) return fail(msg::APPLIED_BUDGET);
  return {};
}

Result<void> validate_mutation_slice(const Value& list, ValidationBudget& budget, int depth,
                                     std::int64_t multiplicity, bool each_allowed) {
  if (depth > MAX_AST_DEPTH) return fail(msg::MUTATION_DEPTH);
  for (const Value& node : list.items()) {
    if (++budget.nodes > MAX_AST_NODES) return fail(msg::NODE_BUDGET);
    std::optional<std::string_view> type = string_field(&node, "type");
    if (!type) return fail(msg::MALFORMED_MUTATION);
    if (is_prop_op(*type) || is_tag_op(*type)) {
      std::optional<std::string_view> target = string_field(&node, "target");
      if (!target) return fail(msg::MUTATION_TARGET);
      VORN_CHECK(validate_target_ref(*target, each_allowed));
      if (is_prop_op(*type)) {
        std::optional<std::string_view> property = string_field(&node, "property");
        if (!property) return fail(msg::PROPERTY_NOT_STRING);
        VORN_CHECK(assert_clean_name(*property, "property"));
        VORN_CHECK(validate_expr(field(&node, "value"), budget, 0, multiplicity, each_allowed));
      } else {
        std::optional<std::string_view> tag = string_field(&node, "tag");
        if (!tag) return fail(msg::TAG_NOT_STRING);
        VORN_CHECK(assert_clean_name(*tag, "tag"));
      }
      VORN_CHECK(charge_applied(budget, multiplicity));
    } else if (*type == "if") {
      VORN_CHECK(validate_degree_cond(field(&node, "condition"), budget, 0, each_allowed));
      const Value* then = field(&node, "then");
      if (then == nullptr || !then->is_array()) return fail(msg::IF_THEN);
      VORN_CHECK(validate_mutation_slice(*then, budget, depth + 1, multiplicity, each_allowed));
      if (const Value* otherwise = field(&node, "else"); otherwise != nullptr) {
        if (!otherwise->is_array()) return fail(msg::IF_ELSE);
        VORN_CHECK(validate_mutation_slice(*otherwise, budget, depth + 1, multiplicity, each_allowed));
      }
    } else if (*type == "repeat") {
      auto count = value_int(field(&node, "count"), "repeat count");
      if (!count || *count < 1 || *count > MAX_REPEAT_COUNT) return fail(msg::REPEAT_COUNT);
      std::int64_t body_multiplicity = *count * multiplicity;
      if (body_multiplicity > MAX_APPLIED_MUTATIONS) return fail(msg::applied_multiplicity("repeat", body_multiplicity));
      const Value* body = field(&node, "mutations");
      if (body == nullptr || !body->is_array()) return fail(msg::REPEAT_BODY);
      VORN_CHECK(validate_mutation_slice(*body, budget, depth + 1, body_multiplicity, each_allowed));
    } else if (*type == "foreach_target") {
      const Value* select = field(&node, "select");
      if (select == nullptr || !select->is_object()) return fail(msg::FOREACH_SELECT);
      std::optional<std::string_view> tag = string_field(select, "tag");
      if (!tag) return fail(msg::FOREACH_TAG);
      VORN_CHECK(assert_clean_name(*tag, "tag"));
      std::int64_t limit = MAX_FOREACH_LIMIT;
      if (const Value* given = field(select, "limit"); given != nullptr) {
        auto n = value_int(given, "foreach_target select.limit");
        if (!n || *n < 1 || *n > MAX_FOREACH_LIMIT) return fail(msg::FOREACH_LIMIT);
        limit = *n;
      }
      std::int64_t body_multiplicity = limit * multiplicity;
      if (body_multiplicity > MAX_APPLIED_MUTATIONS) {
        return fail(msg::applied_multiplicity("foreach_target", body_multiplicity));
      }
      const Value* body = field(&node, "mutations");
      if (body == nullptr || !body->is_array()) return fail(msg::FOREACH_BODY);
      VORN_CHECK(validate_mutation_slice(*body, budget, depth + 1, body_multiplicity, true));
    } else {
      return fail(msg::unknown_mutation(*type));
    }
  }
  return {};
}

Result<void> apply_mutation_node(const Value& node, World& world, EvalContext& context,
                                 const CheckQuantities* quantities, std::vector<AppliedMutation>& applied) {
  std::optional<std::string_view> type = string_field(&node, "type");
  if (!type) return fail(msg::MALFORMED_MUTATION);
  if (is_prop_op(*type)) return apply_prop(*type, node, world, context, applied);
  if (is_tag_op(*type)) return apply_tag(*type, node, world, context, applied);
  if (*type == "if") {
    VORN_TRY(holds, match_condition(field(&node, "condition"), world, context, quantities, 0));
    const Value* branch = field(&node, holds ? "then" : "else");
    if (branch == nullptr || !branch->is_array()) return {};
    return apply_list(*branch, world, context, quantities, applied);
  }
  if (*type == "repeat") {
    auto count = value_int(field(&node, "count"), "repeat count");
    if (!count) return fail(msg::REPEAT_COUNT);
    const Value* body = field(&node, "mutations");
    if (body == nullptr || !body->is_array()) return fail(msg::REPEAT_BODY);
    for (std::int64_t i = 0; i < *count; ++i) VORN_CHECK(apply_list(*body, world, context, quantities, applied));
    return {};
  }
  if (*type == "foreach_target") return apply_foreach(node, world, context, quantities, applied);
  return fail(msg::unknown_mutation(*type));
}

}  // namespace vorn::ruleset
