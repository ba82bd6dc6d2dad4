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
#include "vorn_json/reader.hpp"
#include "vorn_ruleset/action.hpp"
#include "vorn_ruleset/check.hpp"

namespace vorn::binding {

namespace {

constexpr Param P_DEFINITION[] = {{"definition_json", ArgKind::Text}};

Result<void> validate_definition(const json::Value& definition) {
  auto kind = epoch::classify_definition(definition, "world-epoch: ");
  if (!kind) return std::unexpected(std::move(kind.error()));
  return kind->tag == epoch::ActionKindTag::Check ? ruleset::validate_check(*kind->payload)
                                                  : ruleset::validate_triggered_mutations(*kind->payload);
}

// None when a tick would accept the definition, else the engine's message.
PyObject* validate_definition_entry(std::span<Arg> a) {
  auto parsed = json::parse(a[0].text, json::Strings::Borrowed);
  if (!parsed) return raise_value_error("bad definition json: " + parsed.error());
  auto valid = validate_definition(parsed->root);
  if (valid) Py_RETURN_NONE;
  return new_text(valid.error());
}

const Entry ENTRY = {
    "_validate_definition",
    "_validate_definition(definition_json)\n--\n\n"
    "Classify and statically validate one action definition as a tick does. Returns\n"
    "None when it is valid, else the engine's message (for the ruleset linter).",
    P_DEFINITION, validate_definition_entry};

PyObject* trampoline(PyObject*, PyObject* args, PyObject* kwargs) { return call_entry(ENTRY, args, kwargs); }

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
