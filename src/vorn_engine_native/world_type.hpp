#pragma once
#include <Python.h>

namespace vorn::binding {

// The World class: a new reference to a heap type, or null with an
// exception set.
PyObject* new_world_type();

}  // namespace vorn::binding
