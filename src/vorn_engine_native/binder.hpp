#pragma once
// The binding is data: each entry is a row of a table (name, parameters with
// their kinds and defaults, docstring) and one adapter that calls the core.
// A generic binder turns Python arguments into `Arg`s by that table.
#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_base/result.hpp"

namespace vorn::binding {

enum class ArgKind { U64, U32, I64, Text, OptionalText, Bytes, Entries };

enum class Default { None, PyNone, Zero };

struct Param {
  const char* name;
  ArgKind kind;
  Default fallback = Default::None;  // None: required
};

struct Arg {
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  std::string_view text;   // text and bytes kinds; borrowed from the argument or `owned`
  std::string owned;       // the UTF-8 form of a long non-ASCII text
  bool present = true;     // false for an optional text given as None
  std::vector<std::array<std::int64_t, 4>> entries;
};

inline std::optional<std::string_view> optional_text(const Arg& a) {
  return a.present ? std::optional<std::string_view>(a.text) : std::nullopt;
}

// An adapter returns a new reference, or nullptr with an exception set.
// `self` is the module for an entry, the object for a method.
using Adapter = PyObject* (*)(PyObject* self, std::span<Arg> args);

struct Entry {
  const char* name;
  const char* doc;  // signature line, "--", blank line, summary
  std::span<const Param> params;
  Adapter adapter;
};

// Binds, converts and runs one entry; maps C++ failures to Python ones.
PyObject* call_entry(const Entry& entry, PyObject* self, PyObject* args, PyObject* kwargs);

// Makes the calling thread's C++ exception state exist, so that a failed
// allocation can be thrown and mapped to MemoryError later; false (no
// exception set) when the heap has too little room for it now.
bool ensure_exception_state();

// Raises ValueError carrying an engine message unchanged.
PyObject* raise_value_error(std::string_view message);

PyObject* new_text(std::string_view text);

// An engine result as a str, or its message as ValueError.
PyObject* text_result(const Result<std::string>& out);
// The same for a result that may hold a whole world: its buffer is kept for
// the next one.
PyObject* large_text_result(Result<std::string>&& out);

// The module's BaseException-derived class for broken invariants.
extern PyObject* internal_error;

}  // namespace vorn::binding
