#pragma once
#include <Python.h>

namespace vorn::binding {

// Adds the private `_validate_definition` and `_rule_grammar` to the module
// (outside __all__).
int add_definition_check(PyObject* module);

}  // namespace vorn::binding
