// Module initialisation: the module object, __version__, the entries in
// table order with __all__ built from the public ones as they are added, the
// internal error, the World type and the Unicode version.
#include <Python.h>

#include <span>
#include <string>

#include "binder.hpp"
#include "entries.hpp"
#include "vorn_text/nfc.hpp"
#include "world_type.hpp"

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vorn_engine_native",
    "The module name MUST equal the [lib] name (vorn_engine_native).",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool initialised = false;

// Appends the name to __all__ (created on first use), then sets it.
int add_public(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyModule_AddObjectRef(module, "__all__", all) != 0) {
      Py_XDECREF(all);
      return -1;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  int rc = text == nullptr ? -1 : PyList_Append(all, text);
  Py_XDECREF(text);
  Py_DECREF(all);
  if (rc != 0) return -1;
  return PyModule_AddObjectRef(module, name, value);
}

PyObject* create_module() {
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) return nullptr;
  PyObject* version = PyUnicode_FromString(vorn::binding::VERSION);
  int rc = version == nullptr ? -1 : add_public(module, "__version__", version);
  Py_XDECREF(version);
  if (rc != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) {
    Py_DECREF(module);
    return nullptr;
  }
  std::span<const vorn::binding::Entry> entries = vorn::binding::entry_table();
  std::span<PyMethodDef> defs = vorn::binding::method_defs();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PyObject* fn = PyCFunction_NewEx(&defs[i], module, module_name);
    bool is_public = entries[i].visibility == vorn::binding::Visibility::Public;
    rc = fn == nullptr                ? -1
         : is_public ? add_public(module, defs[i].ml_name, fn)
                                      : PyModule_AddObjectRef(module, defs[i].ml_name, fn);
    Py_XDECREF(fn);
    if (rc != 0) {
      Py_DECREF(module_name);
      Py_DECREF(module);
      return nullptr;
    }
  }
  Py_DECREF(module_name);
  // Derives from BaseException so that `except Exception` in a game loop
  // does not swallow a broken invariant of the engine.
  PyObject* error = PyErr_NewExceptionWithDoc(
      "vorn_engine_native.InternalError",
      "A broken invariant inside the engine; no input should cause it.", PyExc_BaseException, nullptr);
  if (error == nullptr || PyModule_AddObjectRef(module, "InternalError", error) != 0) {
    Py_XDECREF(error);
    Py_DECREF(module);
    return nullptr;
  }
  vorn::binding::internal_error = error;  // the module keeps its own reference
  Py_DECREF(error);
  // A module attribute outside __all__: the entries are the module's surface.
  PyObject* world_type = vorn::binding::new_world_type();
  if (world_type == nullptr || PyModule_AddObjectRef(module, "World", world_type) != 0) {
    Py_XDECREF(world_type);
    Py_DECREF(module);
    return nullptr;
  }
  Py_DECREF(world_type);
  // Outside __all__: a property of the build that hosts may log or compare.
  if (PyModule_AddStringConstant(module, "UNICODE_VERSION", std::string(vorn::text::UNICODE_VERSION).c_str()) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

}  // namespace

PyMODINIT_FUNC PyInit_vorn_engine_native() {
  // The engine is single-phase: a second interpreter (or a second load of
  // this file) must not get a module sharing the first one's error class.
  if (initialised) {
    PyErr_SetString(PyExc_ImportError, "vorn_engine_native cannot be initialised twice in one process");
    return nullptr;
  }
  // The importing thread readies its exception state while memory is
  // plentiful; other threads do so on their first call.
  if (!vorn::binding::ensure_exception_state()) return PyErr_NoMemory();
  PyObject* module = create_module();
  if (module != nullptr) initialised = true;
  return module;
}
