#pragma once
// The compiled form of a rule tree. Compiling a check or a mutation list is
// its validation: a tree exists only when every static check passed, so the
// evaluator walks typed nodes and never reads JSON again. Names and literals
// are views into the rule document, which outlives the tree.
//
// The name tables below are the rule grammar's one list of node types and
// ops: the compiler reads names through them, the applied records are written
// from them, and the module reports them so the schemas, the TypedDicts and
// the docs can be held to the same set.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn::ruleset {

enum class TargetRef : std::uint8_t { Actor, Self, Target, Each };
enum class ExprKind : std::uint8_t { Literal, Dice, Math, PropRef };
enum class MathOp : std::uint8_t { Add, Sub, Mul, FloorDiv };
enum class OperandSource : std::uint8_t { Literal, Prop, Natural, Roll, Dc, Delta };
enum class ConditionKind : std::uint8_t {
  And,
  Or,
  Compare,
  HasTag,
  DeltaGte,
  DeltaLte,
  NatRollEq,
  NatRollGte,
  NatRollLte
};
enum class CompareOp : std::uint8_t { Gte, Lte, Gt, Lt, Eq, Ne };
// The first five are leaves and are what an applied record's "op" names.
enum class MutationOp : std::uint8_t { SetProp, AddProp, SubProp, AddTag, RemoveTag, If, Repeat, ForeachTarget };

// Each table is indexed by its enum's value.
inline constexpr std::string_view TARGET_REFS[] = {"actor", "self", "target", "each"};
inline constexpr std::string_view EXPRESSION_TYPES[] = {"literal", "dice", "math", "prop_ref"};
inline constexpr std::string_view MATH_OPS[] = {"add", "sub", "mul", "floor_div"};
inline constexpr std::string_view OPERAND_SOURCES[] = {"literal", "prop", "natural", "roll", "dc", "delta"};
inline constexpr std::string_view CONDITION_TYPES[] = {"and",          "or",          "compare",
                                                       "has_tag",      "delta_gte",   "delta_lte",
                                                       "nat_roll_eq",  "nat_roll_gte", "nat_roll_lte"};
inline constexpr std::string_view COMPARE_OPS[] = {"gte", "lte", "gt", "lt", "eq", "ne"};
inline constexpr std::string_view MUTATION_TYPES[] = {"set_prop", "add_prop", "sub_prop", "add_tag",
                                                      "remove_tag", "if", "repeat", "foreach_target"};
// Consulted in this order; the first whose condition holds is the degree.
inline constexpr std::string_view GRADED_DEGREES[] = {"critical_success", "success", "failure", "critical_failure"};

// The enum value whose table entry is `name`, compared byte for byte.
template <class Enum, std::size_t N>
[[nodiscard]] constexpr std::optional<Enum> from_name(const std::string_view (&table)[N], std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

[[nodiscard]] constexpr std::string_view name_of(MutationOp op) { return MUTATION_TYPES[static_cast<std::size_t>(op)]; }

struct DiceSpec {
  std::int64_t count = 0;
  std::int64_t sides = 0;
  std::int64_t modifier = 0;
};

using NodeIndex = std::uint32_t;

// A run of node indices in RuleTree::children: a mutation list or the
// members of an "and"/"or".
struct NodeSpan {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

struct PropReference {
  TargetRef target = TargetRef::Actor;
  std::string_view property = {};
};

struct Expr {
  ExprKind kind = ExprKind::Literal;
  MathOp op = MathOp::Add;                // Math
  std::int64_t literal = 0;               // Literal
  DiceSpec dice = {};                     // Dice
  PropReference prop = {};                // PropRef
  NodeIndex left = 0;                     // Math
  NodeIndex right = 0;                    // Math
};

struct Operand {
  OperandSource source = OperandSource::Literal;
  std::int64_t literal = 0;               // Literal
  PropReference prop = {};                // Prop
};

struct Condition {
  ConditionKind kind = ConditionKind::And;
  CompareOp op = CompareOp::Eq;           // Compare
  std::int64_t value = 0;                 // the five check-quantity tests
  TargetRef target = TargetRef::Actor;    // HasTag
  std::string_view tag = {};              // HasTag
  Operand left = {};                      // Compare
  Operand right = {};                     // Compare
  NodeSpan members = {};                  // And, Or
};

struct Mutation {
  MutationOp op = MutationOp::SetProp;
  TargetRef target = TargetRef::Actor;    // leaves
  std::string_view name = {};             // the property, the tag, or foreach_target's select tag
  NodeIndex value = 0;                    // SetProp, AddProp, SubProp: an expression
  NodeIndex condition = 0;                // If
  std::int64_t count = 0;                 // Repeat's count, ForeachTarget's limit
  NodeSpan body = {};                     // If's then, Repeat's and ForeachTarget's mutations
  NodeSpan otherwise = {};                // If's else (empty when absent)
};

// Every node of one compiled check or mutation list.
struct RuleTree {
  std::vector<Expr> exprs;
  std::vector<Condition> conditions;
  std::vector<Mutation> mutations;
  std::vector<NodeIndex> children;

  [[nodiscard]] const NodeIndex* begin(NodeSpan span) const { return children.data() + span.first; }
  [[nodiscard]] const NodeIndex* end(NodeSpan span) const { return children.data() + span.first + span.count; }
};

struct GradedDegree {
  NodeIndex condition;
  NodeSpan mutations;
};

struct CompiledCheck {
  RuleTree tree;
  NodeIndex roll = 0;
  NodeIndex dc = 0;
  // Indexed like GRADED_DEGREES; other degree names are checked but never graded.
  std::array<std::optional<GradedDegree>, 4> graded;
};

struct CompiledMutations {
  RuleTree tree;
  NodeSpan list;
};

}  // namespace vorn::ruleset
