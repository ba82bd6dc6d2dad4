// The ruleset linter's way into the engine. One action definition goes
// through the classification and static validation a tick runs before it
// resolves anything, so the linter reports exactly what a tick would record
// as "invalid_action", with the engine's own message, and nothing that
// depends on a world or a seed.
#include "definition_check.hpp"

#include "binder.hpp"
#include "vorn_epoch/action_step.hpp"

namespace vorn::binding {

PyObject* validate_definition(PyObject*, std::string_view definition_json) {
  auto verdict = epoch::validate_definition_from_json(definition_json);
  if (!verdict) return raise_value_error(verdict.error());
  if (!*verdict) Py_RETURN_NONE;
  return new_text(**verdict);
}

}  // namespace vorn::binding
