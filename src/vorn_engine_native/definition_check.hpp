#pragma once
#include <Python.h>

#include <string_view>

namespace vorn::binding {

// `_validate_definition(definition_json)`: None when a tick would accept the
// action definition, else the engine's message.
PyObject* validate_definition(PyObject* module, std::string_view definition_json);

inline constexpr const char* VALIDATE_DEFINITION_DOC =
    "_validate_definition(definition_json)\n--\n\n"
    "Classify and statically validate one action definition as a tick does. Returns\n"
    "None when it is valid, else the engine's message (for the ruleset linter).";

// `_rule_grammar()`: the node types and ops the rules compiler knows, as
// JSON text, so tests can hold the schemas, the TypedDicts and the docs to
// exactly that set.
PyObject* rule_grammar(PyObject* module);

inline constexpr const char* RULE_GRAMMAR_DOC =
    "_rule_grammar()\n--\n\n"
    "The rule grammar's node types and ops as JSON text (for tests).";

}  // namespace vorn::binding
