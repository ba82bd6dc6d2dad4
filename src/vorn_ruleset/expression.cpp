#include "expression.hpp"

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
  if (sign_allowed && !text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > limit) return std::nullopt;
    return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude >= limit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

bool is_check_quantity(std::string_view source) {
  return source == "natural" || source == "roll" || source == "dc" || source == "delta";
}

bool is_math_op(std::string_view op) { return op == "add" || op == "sub" || op == "mul" || op == "floor_div"; }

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

Result<void> validate_prop_reference(const Value* node, PropMessages messages, bool each_allowed) {
  std::optional<std::string_view> target = string_field(node, "target");
  if (!target) return fail(messages.target);
  VORN_CHECK(validate_target_ref(*target, each_allowed));
  std::optional<std::string_view> property = string_field(node, "property");
  if (!property) return fail(messages.property);
  return assert_clean_name(*property, "property");
}

Result<std::int64_t> read_prop_reference(const Value* node, PropMessages messages, const World& world,
                                         const EvalContext& context) {
  std::optional<std::string_view> target = string_field(node, "target");
  if (!target) return fail(messages.target);
  VORN_TRY(id, resolve_target_rc(*target, context));
  std::optional<std::string_view> property = string_field(node, "property");
  if (!property) return fail(messages.property);
  return world.read_prop(id, *property);
}

// A dice node's equation, read the same way when validated and when rolled.
Result<DiceSpec> dice_of(const Value* node) {
  std::optional<std::string_view> equation = string_field(node, "equation");
  if (!equation) return fail(msg::DICE_NOT_STRING);
  return parse_dice(*equation);
}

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
  std::size_t d = equation.find('d');
  if (d == std::string_view::npos) return fail(msg::dice_invalid(equation));
  std::string_view count_text = equation.substr(0, d);
  std::string_view rest = equation.substr(d + 1);
  std::size_t sign = rest.find_first_of("+-");
  std::string_view sides_text = rest.substr(0, sign);
  std::optional<std::int64_t> count = parse_i64(count_text, true);
  std::optional<std::int64_t> sides = parse_i64(sides_text, false);
  std::optional<std::int64_t> modifier = 0;
  if (sign != std::string_view::npos) {
    std::string_view modifier_text = rest.substr(sign);
    // The sign is required here, and a second one is refused by the digits.
    modifier = modifier_text.size() > 1 ? parse_i64(modifier_text, true) : std::nullopt;
  }
  if (!count || !sides || !modifier) return fail(msg::dice_invalid(equation));
  if (*count < 0 || *count > MAX_DICE_COUNT || *sides < 0 || *sides > MAX_DICE_SIDES) {
    return fail(msg::dice_bounds(equation));
  }
  i128 m = *modifier;
  auto unsafe = [](i128 n) { return n > MAX_SAFE_INTEGER || n < -MAX_SAFE_INTEGER; };
  if (unsafe(m) || unsafe(i128{*count} + m) || unsafe(i128{*count} * *sides + m)) {
    return fail(msg::dice_range(equation));
  }
  return DiceSpec{*count, *sides, *modifier};
}

Result<void> charge_dice(ValidationBudget& budget, std::int64_t count, std::int64_t multiplicity) {
  budget.dice += count * multiplicity;
  if (budget.dice > MAX_DICE_TOTAL) return fail(msg::DICE_BUDGET);
  return {};
}

Result<void> validate_expr(const Value* node, ValidationBudget& budget, int depth, std::int64_t multiplicity,
                           bool each_allowed) {
  VORN_CHECK(count_node(budget));
  if (depth > MAX_AST_DEPTH) return fail(msg::EXPR_DEPTH);
  std::optional<std::string_view> type = string_field(node, "type");
  if (!type) return fail(msg::MALFORMED_EXPR);
  if (*type == "dice") {
    VORN_TRY(dice, dice_of(node));
    return charge_dice(budget, dice.count, multiplicity);
  }
  if (*type == "math") {
    std::string_view op = string_field(node, "op").value_or("");
    if (!is_math_op(op)) return fail(msg::unknown_math_op(op));
    VORN_CHECK(validate_expr(field(node, "left"), budget, depth + 1, multiplicity, each_allowed));
    return validate_expr(field(node, "right"), budget, depth + 1, multiplicity, each_allowed);
  }
  if (*type == "prop_ref") return validate_prop_reference(node, PROP_REF, each_allowed);
  if (*type == "literal") {
    VORN_CHECK(value_int(field(node, "value"), "literal"));
    return {};
  }
  return fail(msg::unknown_expr(*type));
}

Result<std::int64_t> eval_expr(const Value* node, const World& world, EvalContext& context, int depth) {
  if (depth > MAX_AST_DEPTH) return fail(msg::EXPR_DEPTH);
  std::optional<std::string_view> type = string_field(node, "type");
  if (!type) return fail(msg::MALFORMED_EXPR);
  if (*type == "dice") {
    VORN_TRY(dice, dice_of(node));
    i128 total = dice.modifier;
    for (std::int64_t i = 0; i < dice.count; ++i) {
      std::uint32_t die = context.roller.roll_die(static_cast<std::uint32_t>(dice.sides));
      if (!context.natural) context.natural = die;
      total += die;
    }
    return assert_int128(total, "dice result");
  }
  if (*type == "math") {
    VORN_TRY(left, eval_expr(field(node, "left"), world, context, depth + 1));
    VORN_TRY(right, eval_expr(field(node, "right"), world, context, depth + 1));
    std::optional<std::string_view> op = string_field(node, "op");
    if (!op) return fail(msg::MATH_OP_MISSING);
    if (*op == "add") return assert_int128(i128{left} + right, "math result");
    if (*op == "sub") return assert_int128(i128{left} - right, "math result");
    if (*op == "mul") return assert_int128(i128{left} * right, "math result");
    if (*op == "floor_div") return assert_int(floor_div_or_zero(left, right), "math result");
    return fail(msg::unknown_math_op(*op));
  }
  if (*type == "prop_ref") return read_prop_reference(node, PROP_REF, world, context);
  if (*type == "literal") return value_int(field(node, "value"), "literal");
  return fail(msg::unknown_expr(*type));
}

Result<void> validate_operand(const Value* operand, ValidationBudget& budget, bool each_allowed) {
  VORN_CHECK(count_node(budget));
  std::optional<std::string_view> source = string_field(operand, "source");
  if (!source) return fail(msg::MALFORMED_OPERAND);
  if (is_check_quantity(*source)) {
    if (budget.trigger) return fail(msg::operand_in_trigger(*source));
    return {};
  }
  if (*source == "prop") return validate_prop_reference(operand, PROP_OPERAND, each_allowed);
  if (*source == "literal") {
    VORN_CHECK(value_int(field(operand, "value"), "compare literal operand"));
    return {};
  }
  return fail(msg::unknown_operand(*source));
}

Result<std::optional<std::int64_t>> resolve_operand(const Value* operand, const World& world,
                                                    const EvalContext& context, const CheckQuantities* quantities) {
  std::optional<std::string_view> source = string_field(operand, "source");
  if (!source) return fail(msg::MALFORMED_OPERAND);
  if (is_check_quantity(*source)) {
    if (quantities == nullptr) return fail(msg::operand_in_trigger(*source));
    if (*source == "natural") return quantities->natural;
    if (*source == "roll") return quantities->roll;
    if (*source == "dc") return quantities->dc;
    return quantities->delta;
  }
  if (*source == "prop") {
    VORN_TRY(value, read_prop_reference(operand, PROP_OPERAND, world, context));
    return value;
  }
  if (*source == "literal") {
    VORN_TRY(value, value_int(field(operand, "value"), "compare literal operand"));
    return value;
  }
  return fail(msg::unknown_operand(*source));
}

}  // namespace vorn::ruleset
