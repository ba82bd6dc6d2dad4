/*
 * Builds every error text the ruleset returns as a failed Result. Fixed texts are string_view
 * constants handed to vorn::fail; texts that name a value are assembled by small functions, mostly
 * through ast(), and handed to the owning fail overload here. Every message starts with "AST: ".
 * The limits written into the texts are plain digits that do not follow limits.hpp, so a changed
 * limit needs its message changed too.
 */
#pragma once
// Every message of the rules engine, built in one place from its exact text.
#include <expected>
#include <string>
#include <string_view>

#include "vorn_base/result.hpp"

namespace vorn::ruleset {

// Takes ownership of a built message and moves it into the unexpected; view constants go through
// vorn::fail, brought in at the end.
inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

namespace msg {

inline std::string ast(std::string_view text) { return "AST: " + std::string(text); }
// Head and value are joined with nothing between, so each head ends with its own ": ".
inline std::string ast(std::string_view head, std::string_view value) {
  std::string m = "AST: ";
  m.append(head).append(value);
  return m;
}

// Integers and names.
inline std::string not_js_safe(std::string_view label, std::string_view value) {
  // not_js_safe("literal", "1.5") gives "AST: literal must be a JS-safe integer: 1.5".
  return ast(std::string(label) + " must be a JS-safe integer: ", value);
}
inline std::string forbidden_name(std::string_view label) {
  // The forbidden name is written literally; only the label varies.
  return ast(std::string(label) + " name \"__proto__\" is forbidden");
}
inline std::string empty_name(std::string_view label) { return ast(std::string(label) + " name must be a non-empty string"); }
// 256 here is MAX_NAME_UTF16 written out.
inline std::string long_name(std::string_view label) { return ast(std::string(label) + " name exceeds max length 256"); }
inline std::string non_nfc_name(std::string_view label) {
  return ast(std::string(label) + " name is not NFC (normalize first)");
}

// WorkingState access and targets.
inline constexpr std::string_view ENTITIES_NOT_OBJECT = "AST: state.entities must be an object";
inline constexpr std::string_view ENTITY_NOT_OBJECT = "AST: entity must be an object";
inline constexpr std::string_view PROPERTIES_NOT_OBJECT = "AST: entity.properties must be an object";
inline constexpr std::string_view NO_TARGET = "AST: action references target but none supplied";
inline constexpr std::string_view NO_EACH_BINDING = "AST: target ref each has no foreach_target binding";
inline constexpr std::string_view EACH_OUTSIDE_FOREACH =
    "AST: target ref each is only valid inside a foreach_target body";
inline std::string unknown_target(std::string_view ref) { return ast("unknown target ref: ", ref); }
// Takes the offending node's type name, as compile_condition passes for its roll and delta kinds.
inline std::string not_in_trigger(std::string_view what) {
  return ast(std::string(what) + " is not valid in trigger context");
}

// Budgets and depth.
inline constexpr std::string_view NODE_BUDGET = "AST: node budget exceeded (max 256)";
inline constexpr std::string_view EXPR_DEPTH = "AST: expression exceeds max depth 16";
inline constexpr std::string_view COND_DEPTH = "AST: degree condition exceeds max depth 16";
inline constexpr std::string_view MUTATION_DEPTH = "AST: mutation structure exceeds max depth 16";
inline constexpr std::string_view DICE_BUDGET = "AST: total dice count exceeds budget 1000";
inline constexpr std::string_view APPLIED_BUDGET = "AST: applied-mutation budget exceeded (max 1024)";
// Extends APPLIED_BUDGET, so it already begins with "AST: ": applied_multiplicity("repeat", 1600)
// gives "AST: applied-mutation budget exceeded (max 1024): repeat multiplicity 1600".
inline std::string applied_multiplicity(std::string_view node, std::int64_t m) {
  return std::string(APPLIED_BUDGET) + ": " + std::string(node) + " multiplicity " + std::to_string(m);
}

// Dice and expressions.
inline std::string dice_decimal(std::string_view eq) { return ast("dice equation must be a decimal-free string: ", eq); }
// parse_dice uses dice_invalid for a missing 'd', an unparsable part or a lone sign, and
// dice_bounds for the count and sides limits.
inline std::string dice_invalid(std::string_view eq) { return ast("invalid dice equation: ", eq); }
inline std::string dice_bounds(std::string_view eq) { return ast("dice out of bounds: ", eq); }
inline std::string dice_range(std::string_view eq) {
  return ast("dice modifier/result out of safe-integer range: ", eq);
}
inline constexpr std::string_view DICE_NOT_STRING = "AST: dice equation must be a string";
inline constexpr std::string_view MALFORMED_EXPR = "AST: malformed expression node";
inline constexpr std::string_view MATH_OP_MISSING = "AST: math op missing";
inline std::string unknown_math_op(std::string_view op) { return ast("unknown math op: ", op); }
inline constexpr std::string_view PROP_REF_TARGET = "AST: prop_ref target must be a string";
inline constexpr std::string_view PROP_REF_PROPERTY = "AST: prop_ref property must be a string";
inline std::string unknown_expr(std::string_view type) { return ast("unknown expression node type: ", type); }

// Compare operands.
inline constexpr std::string_view MALFORMED_OPERAND = "AST: malformed compare operand";
// The source name sits inside the sentence, unlike the head-plus-value messages.
inline std::string operand_in_trigger(std::string_view source) {
  return ast("compare operand source " + std::string(source) + " is not valid in trigger context");
}
inline constexpr std::string_view OPERAND_TARGET = "AST: compare prop operand target must be a string";
inline constexpr std::string_view OPERAND_PROPERTY = "AST: compare prop operand property must be a string";
inline std::string unknown_operand(std::string_view source) { return ast("unknown compare operand source: ", source); }

// Degree conditions.
inline constexpr std::string_view MALFORMED_COND = "AST: malformed degree condition";
// The two wordings differ because "or" accepts an empty array and "and" does not.
inline constexpr std::string_view OR_ARRAY = "AST: or condition requires a conditions array";
inline constexpr std::string_view AND_ARRAY = "AST: and requires a non-empty conditions array";
// has_tag reports its target with HAS_TAG_TARGET, while has_tag and the tag mutations share
// TAG_NOT_STRING.
inline constexpr std::string_view HAS_TAG_TARGET = "AST: has_tag target must be a string";
inline constexpr std::string_view TAG_NOT_STRING = "AST: tag must be a string";
inline std::string unknown_compare_op(std::string_view op) { return ast("unknown compare op: ", op); }
inline std::string unknown_condition(std::string_view type) { return ast("unknown degree condition: ", type); }

// Mutations.
inline constexpr std::string_view MALFORMED_MUTATION = "AST: malformed mutation node";
inline constexpr std::string_view MUTATION_TARGET = "AST: mutation target must be a string";
// Used by mutation leaves; prop references and prop operands have their own property messages.
inline constexpr std::string_view PROPERTY_NOT_STRING = "AST: property must be a string";
inline constexpr std::string_view IF_THEN = "AST: if.then must be a mutation array";
inline constexpr std::string_view IF_ELSE = "AST: if.else must be a mutation array";
// The ranges in these texts match MAX_REPEAT_COUNT and MAX_FOREACH_LIMIT.
inline constexpr std::string_view REPEAT_COUNT = "AST: repeat count must be an integer in 1..16";
inline constexpr std::string_view REPEAT_BODY = "AST: repeat.mutations must be an array";
inline constexpr std::string_view FOREACH_SELECT = "AST: foreach_target.select must be an object";
// Returned when select.tag is missing or not a string; the other name rules report through
// assert_clean_name.
inline constexpr std::string_view FOREACH_TAG = "AST: tag name must be a non-empty string";
inline constexpr std::string_view FOREACH_LIMIT = "AST: foreach_target select.limit must be an integer in 1..32";
inline constexpr std::string_view FOREACH_BODY = "AST: foreach_target.mutations must be an array";
// Writes the "AST: " prefix itself and embeds the actual count: 70000 gives "AST: world entity
// count 70000 exceeds MAX_WORLD_ENTITIES (65536) at foreach_target select".
inline std::string world_too_large(std::size_t n) {
  return "AST: world entity count " + std::to_string(n) +
         " exceeds MAX_WORLD_ENTITIES (65536) at foreach_target select";
}
inline std::string unknown_mutation(std::string_view type) { return ast("unknown mutation node type: ", type); }

// Checks and the trigger path.
inline constexpr std::string_view EXPECTED_CHECK = "AST: expected a check node";
inline constexpr std::string_view DEGREES_NOT_OBJECT = "AST: check.degrees must be an object";
inline constexpr std::string_view MUTATIONS_NOT_ARRAY = "AST: mutations must be an array";

}  // namespace msg

using vorn::fail;  // a message given as a view

}  // namespace vorn::ruleset
