/*
 * Parses dice equations and turns JSON expression nodes and compare operands into RuleTree
 * entries, then evaluates them. Compilation spends the ValidationBudget shared with condition and
 * mutation compilation: one node per expression or operand, and each dice term's count times the
 * multiplicity passed in. eval_expr recurses through tree.exprs by index, rolls dice through
 * context.roller and keeps the first die in context.natural; sums and products are formed in i128
 * and then range-checked. resolve_operand reads check quantities only when a CheckQuantities is
 * supplied.
 */
#include "expression.hpp"

#include <utility>

#include "limits.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "numbers.hpp"

namespace vorn::ruleset {

namespace {

using json::Value;

// Optional sign (when allowed) then one or more ASCII digits, fitting i64.
std::optional<std::int64_t> parse_i64(std::string_view text, bool sign_allowed) {
  bool negative = false;
  // Without sign_allowed a leading '+' or '-' stays in the text and the digit loop refuses it.
  if (sign_allowed && !text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign or empty text is not a number, so "d6" has no count.
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Negatives may reach 2^63, which maps to INT64_MIN because it cannot be negated as an i64;
  // positives must stay below it.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > limit) return std::nullopt;
    return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude >= limit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Natural, roll, dc and delta come from the check being resolved; only literals and props stand
// alone.
bool is_check_quantity(OperandSource source) {
  return source != OperandSource::Literal && source != OperandSource::Prop;
}

// Pre-increment against the shared counter: the 256th node passes, the 257th fails.
Result<void> count_node(ValidationBudget& budget) {
  if (++budget.nodes > MAX_AST_NODES) return fail(msg::NODE_BUDGET);
  return {};
}

// A property reference ("prop_ref" expressions, "prop" operands): a target
// and a property name, each with its own message when it is not a string.
struct PropMessages {
  std::string_view target;
  std::string_view property;
};
constexpr PropMessages PROP_REF{msg::PROP_REF_TARGET, msg::PROP_REF_PROPERTY};
constexpr PropMessages PROP_OPERAND{msg::OPERAND_TARGET, msg::OPERAND_PROPERTY};

// The target is checked before the property, so a node wrong in both reports the target.
Result<PropReference> compile_prop_reference(const Value* node, PropMessages messages, bool each_allowed) {
  std::optional<std::string_view> target = string_field(node, "target");
  if (!target) return fail(messages.target);
  VORN_TRY(ref, compile_target_ref(*target, each_allowed));
  std::optional<std::string_view> property = string_field(node, "property");
  if (!property) return fail(messages.property);
  VORN_CHECK(assert_clean_name(*property, "property"));
  return PropReference{.target = ref, .property = *property};
}

Result<std::int64_t> read_prop_reference(const PropReference& prop, const WorkingState& world,
                                         const EvalContext& context) {
  VORN_TRY(id, resolve_target(prop.target, context));
  return world.read_prop(id, prop.property);
}

// Floors toward negative infinity and yields 0 for a zero divisor: -7 / 2 truncates to -3 with
// remainder -1, the signs differ, so -4; -6 / 2 stays -3.
std::int64_t floor_div_or_zero(std::int64_t a, std::int64_t b) {
  if (b == 0) return 0;
  if (b == -1) return -a;  // operands are JS-safe, so this cannot overflow
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Result<DiceSpec> parse_dice(std::string_view equation) {
  if (equation.find('.') != std::string_view::npos) return fail(msg::dice_decimal(equation));
  // Only the first lower-case 'd' splits the text; 'D' finds nothing and is invalid.
  std::size_t d = equation.find('d');
  if (d == std::string_view::npos) return fail(msg::dice_invalid(equation));
  // The count may carry a sign, so "+2d6" gives count 2, while "-1d6" parses and then fails the
  // bounds check.
  std::string_view count_text = equation.substr(0, d);
  std::string_view rest = equation.substr(d + 1);
  std::size_t sign = rest.find_first_of("+-");
  std::string_view sides_text = rest.substr(0, sign);
  std::optional<std::int64_t> count = parse_i64(count_text, true);
  std::optional<std::int64_t> sides = parse_i64(sides_text, false);
  std::optional<std::int64_t> modifier = 0;
  // Everything from the first '+' or '-' is the modifier: "2d6+3" gives count 2, sides 6, modifier
  // 3, while "2d6+" leaves a lone sign and is invalid.
  if (sign != std::string_view::npos) {
    std::string_view modifier_text = rest.substr(sign);
    // The sign is required here, and a second one is refused by the digits.
    modifier = modifier_text.size() > 1 ? parse_i64(modifier_text, true) : std::nullopt;
  }
  if (!count || !sides || !modifier) return fail(msg::dice_invalid(equation));
  // Zero dice and zero sides pass; the count must be 0..100 and the sides 0..100000.
  if (*count < 0 || *count > MAX_DICE_COUNT || *sides < 0 || *sides > MAX_DICE_SIDES) {
    return fail(msg::dice_bounds(equation));
  }
  i128 m = *modifier;
  auto unsafe = [](i128 n) { return n > MAX_SAFE_INTEGER || n < -MAX_SAFE_INTEGER; };
  // Worked in i128 so no sum overflows; the modifier alone, count + m and count * sides + m must
  // all lie within plus or minus MAX_SAFE_INTEGER.
  if (unsafe(m) || unsafe(i128{*count} + m) || unsafe(i128{*count} * *sides + m)) {
    return fail(msg::dice_range(equation));
  }
  return DiceSpec{*count, *sides, *modifier};
}

// multiplicity is how often the enclosing mutation can run, so 10d6 inside a "repeat" of 4 charges
// 40 dice.
Result<void> charge_dice(ValidationBudget& budget, std::int64_t count, std::int64_t multiplicity) {
  budget.dice += count * multiplicity;
  if (budget.dice > MAX_DICE_TOTAL) return fail(msg::DICE_BUDGET);
  return {};
}

Result<NodeIndex> compile_expr(const Value* node, Compiler& compiler, int depth, std::int64_t multiplicity,
                               bool each_allowed) {
  // The node is charged before the depth check, so an over-deep node still spends budget.
  VORN_CHECK(count_node(compiler.budget));
  if (depth > MAX_AST_DEPTH) return fail(msg::EXPR_DEPTH);
  std::optional<std::string_view> type = string_field(node, "type");
  if (!type) return fail(msg::MALFORMED_EXPR);
  std::optional<ExprKind> kind = from_name<ExprKind>(EXPRESSION_TYPES, *type);
  if (!kind) return fail(msg::unknown_expr(*type));
  Expr expr{.kind = *kind};
  switch (*kind) {
    case ExprKind::Dice: {
      std::optional<std::string_view> equation = string_field(node, "equation");
      if (!equation) return fail(msg::DICE_NOT_STRING);
      VORN_TRY(dice, parse_dice(*equation));
      // Dice are charged by multiplicity, not by how often they actually roll at run time.
      VORN_CHECK(charge_dice(compiler.budget, dice.count, multiplicity));
      expr.dice = dice;
      break;
    }
    case ExprKind::Math: {
      std::string_view op = string_field(node, "op").value_or("");
      std::optional<MathOp> known = from_name<MathOp>(MATH_OPS, op);
      if (!known) return fail(msg::unknown_math_op(op));
      expr.op = *known;
      // Left compiles and is appended before right, and both before this node, so a Math node's
      // index exceeds its operands'.
      VORN_TRY(left, compile_expr(field(node, "left"), compiler, depth + 1, multiplicity, each_allowed));
      VORN_TRY(right, compile_expr(field(node, "right"), compiler, depth + 1, multiplicity, each_allowed));
      expr.left = left;
      expr.right = right;
      break;
    }
    case ExprKind::PropRef: {
      VORN_TRY(prop, compile_prop_reference(node, PROP_REF, each_allowed));
      expr.prop = prop;
      break;
    }
    case ExprKind::Literal: {
      VORN_TRY(value, value_int(field(node, "value"), "literal"));
      expr.literal = value;
      break;
    }
  }
  compiler.tree.exprs.push_back(expr);
  return static_cast<NodeIndex>(compiler.tree.exprs.size() - 1);
}

Result<std::int64_t> eval_expr(const RuleTree& tree, NodeIndex index, const WorkingState& world, EvalContext& context) {
  const Expr& expr = tree.exprs[index];
  switch (expr.kind) {
    case ExprKind::Dice: {
      // The modifier starts the sum; a zero-count spec evaluates to its modifier.
      i128 total = expr.dice.modifier;
      for (std::int64_t i = 0; i < expr.dice.count; ++i) {
        // sides is at most MAX_DICE_SIDES, so the u32 cast keeps it.
        std::uint32_t die = context.roller.roll_die(static_cast<std::uint32_t>(expr.dice.sides));
        // Set only once per context: the first die of any expression evaluated through it, not of
        // each expression.
        if (!context.natural) context.natural = die;
        total += die;
      }
      return assert_int128(total, "dice result");
    }
    case ExprKind::Math: {
      // Left is evaluated first, so its dice roll first and may supply natural.
      VORN_TRY(left, eval_expr(tree, expr.left, world, context));
      VORN_TRY(right, eval_expr(tree, expr.right, world, context));
      switch (expr.op) {
        case MathOp::Add: return assert_int128(i128{left} + right, "math result");
        case MathOp::Sub: return assert_int128(i128{left} - right, "math result");
        case MathOp::Mul: return assert_int128(i128{left} * right, "math result");
        case MathOp::FloorDiv: return assert_int(floor_div_or_zero(left, right), "math result");
      }
      std::unreachable();
    }
    case ExprKind::PropRef: return read_prop_reference(expr.prop, world, context);
    case ExprKind::Literal: return expr.literal;
  }
  std::unreachable();
}

Result<Operand> compile_operand(const Value* operand, Compiler& compiler, bool each_allowed) {
  VORN_CHECK(count_node(compiler.budget));
  std::optional<std::string_view> source = string_field(operand, "source");
  if (!source) return fail(msg::MALFORMED_OPERAND);
  std::optional<OperandSource> known = from_name<OperandSource>(OPERAND_SOURCES, *source);
  if (!known) return fail(msg::unknown_operand(*source));
  Operand compiled{.source = *known};
  if (is_check_quantity(*known)) {
    // Check-quantity operands carry no further fields; in trigger compilation they are refused by
    // source name.
    if (compiler.budget.trigger) return fail(msg::operand_in_trigger(*source));
  } else if (*known == OperandSource::Prop) {
    VORN_TRY(prop, compile_prop_reference(operand, PROP_OPERAND, each_allowed));
    compiled.prop = prop;
  } else {
    VORN_TRY(value, value_int(field(operand, "value"), "compare literal operand"));
    compiled.literal = value;
  }
  return compiled;
}

Result<std::optional<std::int64_t>> resolve_operand(const Operand& operand, const WorkingState& world,
                                                    const EvalContext& context, const CheckQuantities* quantities) {
  // Checked before the switch dereferences quantities, so natural, roll, dc or delta evaluated
  // without a check fails instead.
  if (is_check_quantity(operand.source) && quantities == nullptr) {
    return fail(msg::operand_in_trigger(OPERAND_SOURCES[static_cast<std::size_t>(operand.source)]));
  }
  switch (operand.source) {
    case OperandSource::Natural: return quantities->natural;
    case OperandSource::Roll: return quantities->roll;
    case OperandSource::Dc: return quantities->dc;
    case OperandSource::Delta: return quantities->delta;
    case OperandSource::Prop: {
      VORN_TRY(value, read_prop_reference(operand.prop, world, context));
      return value;
    }
    case OperandSource::Literal: return operand.literal;
  }
  std::unreachable();
}

}  // namespace vorn::ruleset
