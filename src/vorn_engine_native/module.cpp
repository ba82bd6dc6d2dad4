// Module initialisation: the module object, __version__, the entries in
// table order with __all__ built from the public ones as they are added, the
// internal error, the World type and the Unicode version.
#include <Python.h>

#include <span>
#include <string>
#include <vector>

#include "binder.hpp"
#include "entries.hpp"
#include "vorn_events/sha256.hpp"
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

// Private: which SHA-256 code runs (_SHA256_PATH) and which this CPU offers
// (_SHA256_PATHS), so tests that force each path with VORN_SHA256_PATH can
// tell a path that ran from one the CPU lacks.
int add_sha256_paths(PyObject* module) {
  const std::string_view current = vorn::events::sha256_path_name(vorn::events::sha256_path());
  const std::vector<vorn::events::Sha256Path> available = vorn::events::sha256_paths_available();
  PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(available.size()));
  if (names == nullptr) return -1;
  for (std::size_t i = 0; i < available.size(); ++i) {
    const std::string_view name = vorn::events::sha256_path_name(available[i]);
    PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (text == nullptr || PyTuple_SetItem(names, static_cast<Py_ssize_t>(i), text) != 0) {
      Py_DECREF(names);
      return -1;
    }
  }
  const int added = PyModule_AddObjectRef(module, "_SHA256_PATHS", names);
  Py_DECREF(names);
  if (added != 0) return -1;
  return PyModule_AddStringConstant(module, "_SHA256_PATH", std::string(current).c_str());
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
  if (add_sha256_paths(module) != 0) {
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
