// `_validate_definition(definition_json)`: the ruleset linter's way into the
// engine. One action definition goes through the classification and static
// validation a tick runs before it resolves anything, so the linter reports
// exactly what a tick would record as "invalid_action", with the engine's
// own message, and nothing that depends on a world or a seed.
//
// `_rule_grammar()`: the rule grammar's node types and ops as the compiler
// knows them, so tests can hold the schemas, the TypedDicts and the docs to
// exactly that set.
#include "definition_check.hpp"

#include <span>
#include <string>

#include "binder.hpp"
#include "vorn_epoch/action_step.hpp"
#include "vorn_json/sink.hpp"
#include "vorn_json/writer.hpp"
#include "vorn_ruleset/rule_tree.hpp"

namespace vorn::binding {

namespace {

constexpr Param P_DEFINITION[] = {{"definition_json", ArgKind::Text}};

// None when a tick would accept the definition, else the engine's message.
PyObject* validate_definition_entry(PyObject*, std::span<Arg> a) {
  auto verdict = epoch::validate_definition_from_json(a[0].text);
  if (!verdict) return raise_value_error(verdict.error());
  if (!*verdict) Py_RETURN_NONE;
  return new_text(**verdict);
}

void put_names(json::Sink& sink, std::string_view key, std::span<const std::string_view> names, bool last = false) {
  json::put_quoted(key, sink);
  sink.put(std::string_view(":["));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) sink.put(',');
    json::put_quoted(names[i], sink);
  }
  sink.put(std::string_view(last ? "]" : "],"));
}

// A JSON object of name lists, keys in byte order.
PyObject* rule_grammar_entry(PyObject*, std::span<Arg>) {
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

const Entry GRAMMAR = {"_rule_grammar",
                       "_rule_grammar()\n--\n\n"
                       "The rule grammar's node types and ops as JSON text (for tests).",
                       {}, rule_grammar_entry};

const Entry ENTRY = {
    "_validate_definition",
    "_validate_definition(definition_json)\n--\n\n"
    "Classify and statically validate one action definition as a tick does. Returns\n"
    "None when it is valid, else the engine's message (for the ruleset linter).",
    P_DEFINITION, validate_definition_entry};

PyObject* trampoline(PyObject* module, PyObject* args, PyObject* kwargs) {
  return call_entry(ENTRY, module, args, kwargs);
}

PyObject* grammar_trampoline(PyObject* module, PyObject* args, PyObject* kwargs) {
  return call_entry(GRAMMAR, module, args, kwargs);
}

PyMethodDef DEF = {ENTRY.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline)),
                   METH_VARARGS | METH_KEYWORDS, ENTRY.doc};
PyMethodDef GRAMMAR_DEF = {GRAMMAR.name,
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(grammar_trampoline)),
                           METH_VARARGS | METH_KEYWORDS, GRAMMAR.doc};

int add_function(PyObject* module, PyMethodDef* def) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  PyObject* fn = PyCFunction_NewEx(def, module, module_name);
  Py_DECREF(module_name);
  int rc = fn == nullptr ? -1 : PyModule_AddObjectRef(module, def->ml_name, fn);
  Py_XDECREF(fn);
  return rc;
}

}  // namespace

int add_definition_check(PyObject* module) {
  if (add_function(module, &DEF) != 0) return -1;
  return add_function(module, &GRAMMAR_DEF);
}

}  // namespace vorn::binding
