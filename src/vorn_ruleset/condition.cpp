/*
 * Turns JSON degree conditions into Condition nodes of a flat RuleTree and matches them against
 * the world later. compile_condition spends the node budget shared with expressions and mutations,
 * checks depth and fields, and appends one node whose index it returns; "and" and "or" keep their
 * members as a span of tree.children. match_condition walks that tree by index and reads
 * CheckQuantities only for the roll and delta kinds.
 */
#include "condition.hpp"

#include <utility>

#include "limits.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "numbers.hpp"

namespace vorn::ruleset {

namespace {

using json::Value;

// Indexes CONDITION_TYPES by the enum's numeric value, so that table must list the names in
// ConditionKind's order.
std::string_view name_of(ConditionKind kind) { return CONDITION_TYPES[static_cast<std::size_t>(kind)]; }

// Slots for the members are taken before they compile, so one list's
// indices stay together however deep its members go.
Result<NodeSpan> compile_members(const Value& members, Compiler& compiler, int depth, bool each_allowed) {
  NodeSpan span{.first = static_cast<std::uint32_t>(compiler.tree.children.size()),
                .count = static_cast<std::uint32_t>(members.items().size())};
  // Example: two members at children size 5 take slots 5 and 6, and a three-member "or" among them
  // takes 7 to 9 when it compiles.
  compiler.tree.children.resize(span.first + span.count);
  std::uint32_t slot = span.first;
  for (const Value& member : members.items()) {
    VORN_TRY(index, compile_condition(&member, compiler, depth, each_allowed));
    compiler.tree.children[slot++] = index;
  }
  return span;
}

bool compare(CompareOp op, std::int64_t a, std::int64_t b) {
  switch (op) {
    case CompareOp::Gte: return a >= b;
    case CompareOp::Lte: return a <= b;
    case CompareOp::Gt: return a > b;
    case CompareOp::Lt: return a < b;
    case CompareOp::Eq: return a == b;
    case CompareOp::Ne: return a != b;
  }
  std::unreachable();
}

}  // namespace

Result<NodeIndex> compile_condition(const Value* condition, Compiler& compiler, int depth, bool each_allowed) {
  // The node is charged before its type is read, so even a malformed node spends budget; with the
  // pre-increment the 256th node passes and the 257th fails.
  if (++compiler.budget.nodes > MAX_AST_NODES) return fail(msg::NODE_BUDGET);
  if (depth > MAX_AST_DEPTH) return fail(msg::COND_DEPTH);
  std::optional<std::string_view> type = string_field(condition, "type");
  // A node without a string "type" field gets the malformed message.
  if (!type) return fail(msg::MALFORMED_COND);
  std::optional<ConditionKind> kind = from_name<ConditionKind>(CONDITION_TYPES, *type);
  if (!kind) return fail(msg::unknown_condition(*type));
  Condition compiled{.kind = *kind};
  switch (*kind) {
    case ConditionKind::Or:
    case ConditionKind::And: {
      const Value* members = field(condition, "conditions");
      bool is_and = *kind == ConditionKind::And;
      // "or" may have an empty array, which later matches as false; "and" needs at least one
      // member.
      if (members == nullptr || !members->is_array() || (is_and && members->items().empty())) {
        return fail(is_and ? msg::AND_ARRAY : msg::OR_ARRAY);
      }
      VORN_TRY(span, compile_members(*members, compiler, depth + 1, each_allowed));
      compiled.members = span;
      break;
    }
    case ConditionKind::HasTag: {
      std::optional<std::string_view> target = string_field(condition, "target");
      if (!target) return fail(msg::HAS_TAG_TARGET);
      // The target is checked before the tag, so a node wrong in both reports the target.
      VORN_TRY(ref, compile_target_ref(*target, each_allowed));
      std::optional<std::string_view> tag = string_field(condition, "tag");
      if (!tag) return fail(msg::TAG_NOT_STRING);
      VORN_CHECK(assert_clean_name(*tag, "tag"));
      compiled.target = ref;
      compiled.tag = *tag;
      break;
    }
    case ConditionKind::Compare: {
      // A missing op becomes "", so it is reported through the unknown-op message with empty text.
      std::string_view op = string_field(condition, "op").value_or("");
      std::optional<CompareOp> known = from_name<CompareOp>(COMPARE_OPS, op);
      if (!known) return fail(msg::unknown_compare_op(op));
      compiled.op = *known;
      VORN_TRY(left, compile_operand(field(condition, "left"), compiler, each_allowed));
      VORN_TRY(right, compile_operand(field(condition, "right"), compiler, each_allowed));
      compiled.left = left;
      compiled.right = right;
      break;
    }
    default: {
      // Every kind not handled above reads the check's roll or delta, so trigger compilation
      // refuses it by its type name.
      if (compiler.budget.trigger) return fail(msg::not_in_trigger(*type));
      VORN_TRY(value, value_int(field(condition, "value"), *type));
      compiled.value = value;
      break;
    }
  }
  // Members are appended before their parent, so a parent's index is always larger than its
  // members' and a top-level call's node is the last condition.
  compiler.tree.conditions.push_back(compiled);
  return static_cast<NodeIndex>(compiler.tree.conditions.size() - 1);
}

Result<bool> match_condition(const RuleTree& tree, NodeIndex index, const WorkingState& world,
                             const EvalContext& context,
                             const CheckQuantities* quantities) {
  const Condition& condition = tree.conditions[index];
  switch (condition.kind) {
    case ConditionKind::Or:
    case ConditionKind::And: {
      bool is_and = condition.kind == ConditionKind::And;
      for (const NodeIndex* m = tree.begin(condition.members); m != tree.end(condition.members); ++m) {
        VORN_TRY(holds, match_condition(tree, *m, world, context, quantities));
        if (holds != is_and) return holds;  // first true decides "or", first false decides "and"
      }
      // No member decided: "and" holds, and "or", an empty one included, fails.
      return is_and;
    }
    case ConditionKind::Compare: {
      VORN_TRY(left, resolve_operand(condition.left, world, context, quantities));
      VORN_TRY(right, resolve_operand(condition.right, world, context, quantities));
      // Only "natural" can be absent, when no die was rolled; the comparison is then false for
      // every op, "ne" included.
      if (!left || !right) return false;
      return compare(condition.op, *left, *right);
    }
    case ConditionKind::HasTag: {
      // An unresolvable target is an error, but a target naming no entity just fails the match.
      VORN_TRY(id, resolve_target(condition.target, context));
      const Value* entity = world.find_entity(id);
      return entity != nullptr && entity_has_tag(*entity, condition.tag);
    }
    default: break;
  }
  // Everything left reads check quantities; require_q fails with the kind's name when they are
  // null, as in trigger context.
  VORN_TRY(q, require_q(quantities, name_of(condition.kind)));
  switch (condition.kind) {
    case ConditionKind::DeltaGte: return q->delta >= condition.value;
    case ConditionKind::DeltaLte: return q->delta <= condition.value;
    default: break;
  }
  if (!q->natural) return false;
  switch (condition.kind) {
    case ConditionKind::NatRollEq: return *q->natural == condition.value;
    case ConditionKind::NatRollGte: return *q->natural >= condition.value;
    default: return *q->natural <= condition.value;
  }
}

}  // namespace vorn::ruleset
