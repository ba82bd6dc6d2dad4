/*
 * Compiles JSON mutation lists into RuleTree mutation nodes and applies them to a WorkingState,
 * recording each leaf change as an AppliedMutation. Compilation spends the node budget shared with
 * expressions and conditions, and each leaf also charges its multiplicity, grown by every
 * enclosing repeat count and foreach limit, so the changes one check can make are bounded before
 * it runs. apply_mutation_list walks a span of tree.children in order: property leaves write
 * integers, tag leaves rewrite the tags array, "if" picks a branch with match_condition, "repeat"
 * reruns its body and foreach_target binds context.each per selected entity. write_applied
 * serializes the record.
 */
#include "mutation.hpp"

#include <utility>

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

bool is_prop_op(MutationOp op) {
  return op == MutationOp::SetProp || op == MutationOp::AddProp || op == MutationOp::SubProp;
}

// Order matters: the target resolves and the value expression runs, possibly rolling dice, before
// the old value is read, and the entity is fetched for writing only after all three succeed.
Result<void> apply_prop(const RuleTree& tree, const Mutation& node, WorkingState& world, EvalContext& context,
                        std::vector<AppliedMutation>& applied) {
  VORN_TRY(id, resolve_target(node.target, context));
  VORN_TRY(value, eval_expr(tree, node.value, world, context));
  // The old value is read for set_prop too, so it appears as previous in the record.
  VORN_TRY(old, world.read_prop(id, node.name));
  std::int64_t next = value;
  if (node.op == MutationOp::AddProp) {
    // The sum is formed in i128 and refused if assert_int128 finds it out of range.
    VORN_TRY(sum, assert_int128(i128{old} + value, "mutated property"));
    next = sum;
  } else if (node.op == MutationOp::SubProp) {
    VORN_TRY(difference, assert_int128(i128{old} - value, "mutated property"));
    next = difference;
  }
  // The record uses entity.id from entity_mut rather than the resolved id.
  VORN_TRY(entity, world.entity_mut(id));
  Value* properties = entity.value->find("properties");
  // A missing or non-object properties member fails here, after the value was already computed.
  if (properties == nullptr || !properties->is_object()) return fail(msg::PROPERTIES_NOT_OBJECT);
  properties->set(world.arena(), node.name, Value::integer(next));
  applied.push_back({.op = node.op, .target = entity.id, .property = node.name, .tag = std::nullopt,
                     .previous = old, .next = next});
  return {};
}

Result<void> apply_tag(const Mutation& node, WorkingState& world, EvalContext& context,
                       std::vector<AppliedMutation>& applied) {
  VORN_TRY(id, resolve_target(node.target, context));
  VORN_TRY(entity, world.entity_mut(id));
  const bool adding = node.op == MutationOp::AddTag;
  std::vector<std::string_view> kept;
  // Rebuilds the list: non-string entries are dropped, and a removal drops every copy of the name;
  // absent or non-array tags start empty.
  if (const Value* tags = entity.value->find("tags"); tags != nullptr && tags->is_array()) {
    for (const Value& t : tags->items()) {
      if (t.is_string() && (adding || t.as_string() != node.name)) kept.push_back(t.as_string());
    }
  }
  json::Arena& arena = world.arena();
  if (adding) {
    // Only additions pass through normalize_tags; a removal keeps the remaining order.
    kept.push_back(arena.copy(node.name));
    kept = text::normalize_tags(kept);
  }
  std::vector<Value> items;
  items.reserve(kept.size());
  for (std::string_view t : kept) items.push_back(Value::string_view_of(t));
  world.write_tags(entity.id, *entity.value, Value::array(arena, items));
  // A removal is recorded even when the tag was absent; tag records carry no previous or next.
  applied.push_back({.op = node.op, .target = entity.id, .property = std::nullopt, .tag = node.name,
                     .previous = std::nullopt, .next = std::nullopt});
  return {};
}

Result<void> apply_foreach(const RuleTree& tree, const Mutation& node, WorkingState& world, EvalContext& context,
                           const CheckQuantities* quantities, std::vector<AppliedMutation>& applied) {
  const Value* entities = field(&world.state(), "entities");
  if (entities == nullptr || !entities->is_object()) return fail(msg::ENTITIES_NOT_OBJECT);
  std::size_t count = entities->member_count();
  // The size check comes before the empty-body return, so an oversized world fails even with
  // nothing to apply.
  if (count > MAX_WORLD_ENTITIES) return fail(msg::world_too_large(count));
  if (node.body.count == 0) return {};  // an empty body changes nothing, whatever it selects
  // The compiled limit goes to select_tagged along with the tag.
  std::vector<std::string_view> ids = world.select_tagged(node.name, static_cast<std::size_t>(node.count));
  // The outer binding is saved and restored on both exits, so a nested foreach_target hands the
  // outer one back.
  std::optional<std::string_view> saved = context.each;
  for (std::string_view id : ids) {
    context.each = id;
    // The first failing body stops the loop; changes made for earlier ids stay in the world and in
    // applied.
    if (auto r = apply_mutation_list(tree, node.body, world, context, quantities, applied); !r) {
      context.each = saved;
      return r;
    }
  }
  context.each = saved;
  return {};
}

Result<void> apply_mutation(const RuleTree& tree, const Mutation& node, WorkingState& world, EvalContext& context,
                            const CheckQuantities* quantities, std::vector<AppliedMutation>& applied) {
  switch (node.op) {
    case MutationOp::SetProp:
    case MutationOp::AddProp:
    case MutationOp::SubProp: return apply_prop(tree, node, world, context, applied);
    case MutationOp::AddTag:
    case MutationOp::RemoveTag: return apply_tag(node, world, context, applied);
    case MutationOp::If: {
      VORN_TRY(holds, match_condition(tree, node.condition, world, context, quantities));
      // The condition sees the world as earlier mutations in this run left it.
      return apply_mutation_list(tree, holds ? node.body : node.otherwise, world, context, quantities, applied);
    }
    case MutationOp::Repeat:
      // Each pass reruns the body, so its dice roll again; the first failure stops the loop.
      for (std::int64_t i = 0; i < node.count; ++i) {
        VORN_CHECK(apply_mutation_list(tree, node.body, world, context, quantities, applied));
      }
      return {};
    case MutationOp::ForeachTarget: return apply_foreach(tree, node, world, context, quantities, applied);
  }
  std::unreachable();
}

// A leaf: its target, then the property and its value or the tag.
Result<void> compile_leaf(const Value& node, Mutation& leaf, Compiler& compiler, std::int64_t multiplicity,
                          bool each_allowed) {
  // Errors come in the order target, then property or tag, then value.
  std::optional<std::string_view> target = string_field(&node, "target");
  if (!target) return fail(msg::MUTATION_TARGET);
  VORN_TRY(ref, compile_target_ref(*target, each_allowed));
  leaf.target = ref;
  if (is_prop_op(leaf.op)) {
    std::optional<std::string_view> property = string_field(&node, "property");
    if (!property) return fail(msg::PROPERTY_NOT_STRING);
    VORN_CHECK(assert_clean_name(*property, "property"));
    leaf.name = *property;
    // The value expression starts at depth 0, so its depth limit is apart from the mutation
    // nesting.
    VORN_TRY(value, compile_expr(field(&node, "value"), compiler, 0, multiplicity, each_allowed));
    leaf.value = value;
  } else {
    std::optional<std::string_view> tag = string_field(&node, "tag");
    if (!tag) return fail(msg::TAG_NOT_STRING);
    VORN_CHECK(assert_clean_name(*tag, "tag"));
    leaf.name = *tag;
  }
  // Example: with an outer multiplicity of 1, a leaf inside a "repeat" of 4 inside a
  // foreach_target with limit 8 charges 32 to the applied budget.
  return charge_applied(compiler.budget, multiplicity);
}

Result<void> compile_if(const Value& node, Mutation& branch, Compiler& compiler, int depth,
                        std::int64_t multiplicity, bool each_allowed) {
  // The condition is compiled first, at depth 0, before "then" is checked.
  VORN_TRY(condition, compile_condition(field(&node, "condition"), compiler, 0, each_allowed));
  branch.condition = condition;
  const Value* then = field(&node, "then");
  if (then == nullptr || !then->is_array()) return fail(msg::IF_THEN);
  // Both branches keep the incoming multiplicity, so both are charged though only one runs.
  VORN_TRY(body, compile_mutation_slice(*then, compiler, depth + 1, multiplicity, each_allowed));
  branch.body = body;
  if (const Value* otherwise = field(&node, "else"); otherwise != nullptr) {
    if (!otherwise->is_array()) return fail(msg::IF_ELSE);
    VORN_TRY(other, compile_mutation_slice(*otherwise, compiler, depth + 1, multiplicity, each_allowed));
    branch.otherwise = other;
  }
  return {};
}

Result<void> compile_repeat(const Value& node, Mutation& loop, Compiler& compiler, int depth,
                            std::int64_t multiplicity, bool each_allowed) {
  // Any value_int failure is replaced by REPEAT_COUNT.
  auto count = value_int(field(&node, "count"), "repeat count");
  if (!count || *count < 1 || *count > MAX_REPEAT_COUNT) return fail(msg::REPEAT_COUNT);
  std::int64_t body_multiplicity = *count * multiplicity;
  // Checked before the body compiles: a repeat of 16 under a multiplicity of 100 gives 1600 and
  // fails.
  if (body_multiplicity > MAX_APPLIED_MUTATIONS) return fail(msg::applied_multiplicity("repeat", body_multiplicity));
  const Value* body = field(&node, "mutations");
  if (body == nullptr || !body->is_array()) return fail(msg::REPEAT_BODY);
  VORN_TRY(span, compile_mutation_slice(*body, compiler, depth + 1, body_multiplicity, each_allowed));
  loop.count = *count;
  loop.body = span;
  return {};
}

Result<void> compile_foreach(const Value& node, Mutation& loop, Compiler& compiler, int depth,
                             std::int64_t multiplicity) {
  const Value* select = field(&node, "select");
  if (select == nullptr || !select->is_object()) return fail(msg::FOREACH_SELECT);
  std::optional<std::string_view> tag = string_field(select, "tag");
  if (!tag) return fail(msg::FOREACH_TAG);
  VORN_CHECK(assert_clean_name(*tag, "tag"));
  // Without select.limit the loop is charged for 32 entities.
  std::int64_t limit = MAX_FOREACH_LIMIT;
  if (const Value* given = field(select, "limit"); given != nullptr) {
    auto n = value_int(given, "foreach_target select.limit");
    if (!n || *n < 1 || *n > MAX_FOREACH_LIMIT) return fail(msg::FOREACH_LIMIT);
    limit = *n;
  }
  // Charged at the limit even if fewer entities carry the tag.
  std::int64_t body_multiplicity = limit * multiplicity;
  if (body_multiplicity > MAX_APPLIED_MUTATIONS) {
    return fail(msg::applied_multiplicity("foreach_target", body_multiplicity));
  }
  const Value* body = field(&node, "mutations");
  if (body == nullptr || !body->is_array()) return fail(msg::FOREACH_BODY);
  // The body always allows the each target, whatever the caller's each_allowed.
  VORN_TRY(span, compile_mutation_slice(*body, compiler, depth + 1, body_multiplicity, true));
  loop.name = *tag;
  loop.count = limit;
  loop.body = span;
  return {};
}

Result<NodeIndex> compile_mutation(const Value& node, Compiler& compiler, int depth, std::int64_t multiplicity,
                                   bool each_allowed) {
  // Charged before the type is read; depth is checked by compile_mutation_slice, not here.
  if (++compiler.budget.nodes > MAX_AST_NODES) return fail(msg::NODE_BUDGET);
  std::optional<std::string_view> type = string_field(&node, "type");
  if (!type) return fail(msg::MALFORMED_MUTATION);
  std::optional<MutationOp> op = from_name<MutationOp>(MUTATION_TYPES, *type);
  if (!op) return fail(msg::unknown_mutation(*type));
  Mutation compiled{.op = *op};
  switch (*op) {
    case MutationOp::If: VORN_CHECK(compile_if(node, compiled, compiler, depth, multiplicity, each_allowed)); break;
    case MutationOp::Repeat:
      VORN_CHECK(compile_repeat(node, compiled, compiler, depth, multiplicity, each_allowed));
      break;
    case MutationOp::ForeachTarget: VORN_CHECK(compile_foreach(node, compiled, compiler, depth, multiplicity)); break;
    default: VORN_CHECK(compile_leaf(node, compiled, compiler, multiplicity, each_allowed)); break;
  }
  // Children are appended first, so a node's index exceeds those of its body.
  compiler.tree.mutations.push_back(compiled);
  return static_cast<NodeIndex>(compiler.tree.mutations.size() - 1);
}

}  // namespace

// Writes a JSON array with no whitespace; absent optional fields are left out.
void write_applied(const std::vector<ruleset::AppliedMutation>& applied, json::Sink& sink) {
  sink.put('[');
  bool first = true;
  for (const ruleset::AppliedMutation& m : applied) {
    if (!first) sink.put(',');
    first = false;
    // Keys in byte order: next, op, previous, property, tag, target.
    sink.put('{');
    // "next" is the only key written before "op", so it carries a trailing comma and every later
    // key a leading one.
    if (m.next) {
      sink.put(std::string_view("\"next\":"));
      json::put_integer(*m.next, sink);
      sink.put(',');
    }
    sink.put(std::string_view("\"op\":"));
    json::put_quoted(name_of(m.op), sink);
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

// The whole multiplicity is added at once; the running total may equal MAX_APPLIED_MUTATIONS but
// not exceed it.
Result<void> charge_applied(ValidationBudget& budget, std::int64_t multiplicity) {
  budget.applied += multiplicity;
  if (budget.applied > MAX_APPLIED_MUTATIONS) return fail(msg::APPLIED_BUDGET);
  return {};
}

Result<NodeSpan> compile_mutation_slice(const Value& list, Compiler& compiler, int depth, std::int64_t multiplicity,
                                        bool each_allowed) {
  // One depth step per nested list; the limit applies to lists, not to single nodes.
  if (depth > MAX_AST_DEPTH) return fail(msg::MUTATION_DEPTH);
  // Slots are taken before the nodes compile, so one list's indices stay
  // together however deep its nodes go.
  NodeSpan span{.first = static_cast<std::uint32_t>(compiler.tree.children.size()),
                .count = static_cast<std::uint32_t>(list.items().size())};
  // Same slot reservation as the condition member lists: the span stays contiguous while nested
  // bodies append after it.
  compiler.tree.children.resize(span.first + span.count);
  std::uint32_t slot = span.first;
  for (const Value& node : list.items()) {
    VORN_TRY(index, compile_mutation(node, compiler, depth, multiplicity, each_allowed));
    compiler.tree.children[slot++] = index;
  }
  return span;
}

Result<void> apply_mutation_list(const RuleTree& tree, NodeSpan list, WorkingState& world, EvalContext& context,
                                 const CheckQuantities* quantities, std::vector<AppliedMutation>& applied) {
  // Runs nodes in order and stops at the first failure, leaving earlier changes applied.
  for (const NodeIndex* node = tree.begin(list); node != tree.end(list); ++node) {
    VORN_CHECK(apply_mutation(tree, tree.mutations[*node], world, context, quantities, applied));
  }
  return {};
}

}  // namespace vorn::ruleset
