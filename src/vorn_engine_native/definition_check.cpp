// `_validate_definition(definition_json)`: the ruleset linter's way into the
// engine. One action definition goes through the classification and static
// validation a tick runs before it resolves anything, so the linter reports
// exactly what a tick would record as "invalid_action", with the engine's
// own message, and nothing that depends on a world or a seed.
#include "definition_check.hpp"

#include <span>
#include <string>

#include "binder.hpp"
#include "vorn_epoch/action_step.hpp"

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

const Entry ENTRY = {
    "_validate_definition",
    "_validate_definition(definition_json)\n--\n\n"
    "Classify and statically validate one action definition as a tick does. Returns\n"
    "None when it is valid, else the engine's message (for the ruleset linter).",
    P_DEFINITION, validate_definition_entry};

PyObject* trampoline(PyObject* module, PyObject* args, PyObject* kwargs) {
  return call_entry(ENTRY, module, args, kwargs);
}

PyMethodDef DEF = {ENTRY.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline)),
                   METH_VARARGS | METH_KEYWORDS, ENTRY.doc};

}  // namespace

int add_definition_check(PyObject* module) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  PyObject* fn = PyCFunction_NewEx(&DEF, module, module_name);
  Py_DECREF(module_name);
  int rc = fn == nullptr ? -1 : PyModule_AddObjectRef(module, ENTRY.name, fn);
  Py_XDECREF(fn);
  return rc;
}

}  // namespace vorn::binding
