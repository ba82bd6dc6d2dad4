// The ruleset linter's way into the engine. One action definition goes
// through the classification and static validation a tick runs before it
// resolves anything, so the linter reports exactly what a tick would record
// as "invalid_action", with the engine's own message, and nothing that
// depends on a world or a seed.
#include "definition_check.hpp"

#include <span>
#include <string>

#include "binder.hpp"
#include "vorn_epoch/action_step.hpp"
#include "vorn_json/sink.hpp"
#include "vorn_json/writer.hpp"
#include "vorn_ruleset/rule_tree.hpp"

namespace vorn::binding {

PyObject* validate_definition(PyObject*, std::string_view definition_json) {
  auto verdict = epoch::validate_definition_from_json(definition_json);
  if (!verdict) return raise_value_error(verdict.error());
  if (!*verdict) Py_RETURN_NONE;
  return new_text(**verdict);
}

namespace {

void put_names(json::Sink& sink, std::string_view key, std::span<const std::string_view> names, bool last = false) {
  json::put_quoted(key, sink);
  sink.put(std::string_view(":["));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) sink.put(',');
    json::put_quoted(names[i], sink);
  }
  sink.put(std::string_view(last ? "]" : "],"));
}

}  // namespace

// A JSON object of name lists, keys in byte order.
PyObject* rule_grammar(PyObject*) {
  std::string out;
  {
    json::Sink sink(out);  // trims `out` to what was written when it closes
    sink.put('{');
    // The leaves, which are what an applied record's "op" can name.
    std::span<const std::string_view> leaves(ruleset::MUTATION_TYPES,
                                             static_cast<std::size_t>(ruleset::MutationOp::RemoveTag) + 1);
    put_names(sink, "applied_ops", leaves);
    put_names(sink, "compare_ops", ruleset::COMPARE_OPS);
    put_names(sink, "condition_types", ruleset::CONDITION_TYPES);
    put_names(sink, "expression_types", ruleset::EXPRESSION_TYPES);
    put_names(sink, "graded_degrees", ruleset::GRADED_DEGREES);
    put_names(sink, "math_ops", ruleset::MATH_OPS);
    put_names(sink, "mutation_types", ruleset::MUTATION_TYPES);
    put_names(sink, "operand_sources", ruleset::OPERAND_SOURCES);
    put_names(sink, "target_refs", ruleset::TARGET_REFS, true);
    sink.put('}');
  }
  return new_text(out);
}

}  // namespace vorn::binding
