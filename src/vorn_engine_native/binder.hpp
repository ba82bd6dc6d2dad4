#pragma once
// The binding is data: each entry is a row of a table (name, parameter names
// and defaults, docstring, whether it is public) and the C++ function it
// calls. How each argument is converted follows from that function's
// parameter types, so a row cannot read an argument as a kind it does not
// have, and a parameter list that disagrees with the function does not
// compile.
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn_base/result.hpp"

namespace vorn::binding {

// What a parameter takes when the caller leaves it out.
enum class Default { Required, None, Zero };

struct Param {
  const char* name;
  Default fallback = Default::Required;
};

// The kinds a plain C++ type does not tell apart from another.
struct Bytes {  // a bytes object; a str is refused
  std::string_view data;
};
using InitiativeEntry = std::array<std::int64_t, 4>;
using InitiativeEntries = std::span<const InitiativeEntry>;

// A private row is a module attribute outside __all__.
enum class Visibility { Public, Private };

struct Entry;
// Converts the bound arguments (borrowed; null for an integer left at its
// zero) and calls the row's function.
using Invoke = PyObject* (*)(const Entry& entry, PyObject* self, PyObject* const* bound);

struct Entry {
  const char* name;
  const char* doc;  // signature line, "--", blank line, summary
  std::span<const Param> params;
  Invoke invoke;
  Visibility visibility = Visibility::Public;
};

inline constexpr std::size_t MAX_PARAMS = 8;

// --- converters, one per C++ parameter type ---------------------------------
// Each holds what its argument needs kept until the call returns; `from`
// raises and returns false on a refused argument.

bool convert_u64(const Param& p, PyObject* obj, std::uint64_t& out);
bool convert_u32(const Param& p, PyObject* obj, std::uint32_t& out);
bool convert_i64(const Param& p, PyObject* obj, std::int64_t& out);
bool convert_text(const Param& p, PyObject* obj, std::string_view& out, std::string& owned);
bool convert_optional_text(const Param& p, PyObject* obj, std::optional<std::string_view>& out, std::string& owned);
bool convert_bytes(const Param& p, PyObject* obj, std::string_view& out);
bool convert_entries(const Param& p, PyObject* obj, std::vector<InitiativeEntry>& out);
// Hands a long text's UTF-8 form back to the buffer pool.
void recycle_owned(std::string& owned);

template <class T>
struct Converter;

// Integers are held by value; each width has its own range check.
template <class Int, bool (*Convert)(const Param&, PyObject*, Int&)>
struct IntegerConverter {
  Int value = 0;
  bool from(const Param& p, PyObject* obj) { return Convert(p, obj, value); }
  Int get() const { return value; }
};

template <>
struct Converter<std::uint64_t> : IntegerConverter<std::uint64_t, convert_u64> {};
template <>
struct Converter<std::uint32_t> : IntegerConverter<std::uint32_t, convert_u32> {};
template <>
struct Converter<std::int64_t> : IntegerConverter<std::int64_t, convert_i64> {};

// The UTF-8 of a str stays valid while the str is referenced, and the caller
// holds its arguments for the whole call, so the text may be read after the
// interpreter lock is released.
template <>
struct Converter<std::string_view> {
  std::string_view value;
  std::string owned;  // the UTF-8 form of a long non-ASCII text
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() { recycle_owned(owned); }
  bool from(const Param& p, PyObject* obj) { return convert_text(p, obj, value, owned); }
  std::string_view get() const { return value; }
};

template <>
struct Converter<std::optional<std::string_view>> {
  std::optional<std::string_view> value;
  std::string owned;
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() { recycle_owned(owned); }
  bool from(const Param& p, PyObject* obj) { return convert_optional_text(p, obj, value, owned); }
  std::optional<std::string_view> get() const { return value; }
};

template <>
struct Converter<Bytes> {
  Bytes value;
  bool from(const Param& p, PyObject* obj) { return convert_bytes(p, obj, value.data); }
  Bytes get() const { return value; }
};

template <>
struct Converter<InitiativeEntries> {
  std::vector<InitiativeEntry> rows;
  bool from(const Param& p, PyObject* obj) { return convert_entries(p, obj, rows); }
  InitiativeEntries get() const { return rows; }
};

// --- rows -------------------------------------------------------------------

template <auto Function>
struct Call;

// A row's function: `self` (the module, the object of a method, or the type
// of a constructor), then one C++ parameter per Python parameter.
template <class... Args, PyObject* (*Function)(PyObject*, Args...)>
struct Call<Function> {
  static constexpr std::size_t ARITY = sizeof...(Args);
  static_assert(ARITY <= MAX_PARAMS);

  static PyObject* invoke(const Entry& entry, PyObject* self, PyObject* const* bound) {
    return invoke_with(entry, self, bound, std::index_sequence_for<Args...>{});
  }

 private:
  template <std::size_t... I>
  static PyObject* invoke_with(const Entry& entry, PyObject* self, PyObject* const* bound,
                               std::index_sequence<I...>) {
    std::tuple<Converter<Args>...> converters;
    // In parameter order; the first refused argument stops the rest. An
    // integer left out keeps its zero.
    bool converted = ((bound[I] == nullptr || std::get<I>(converters).from(entry.params[I], bound[I])) && ...);
    if (!converted) return nullptr;
    return Function(self, std::get<I>(converters).get()...);
  }
};

template <auto Function, std::size_t N>
constexpr Entry row(const char* name, const char* doc, const Param (&params)[N],
                    Visibility visibility = Visibility::Public) {
  static_assert(N == Call<Function>::ARITY, "one parameter name for each parameter of the function");
  return Entry{name, doc, params, &Call<Function>::invoke, visibility};
}

template <auto Function>
constexpr Entry row(const char* name, const char* doc, Visibility visibility = Visibility::Public) {
  static_assert(Call<Function>::ARITY == 0, "one parameter name for each parameter of the function");
  return Entry{name, doc, {}, &Call<Function>::invoke, visibility};
}

// --- calls ------------------------------------------------------------------

// Binds a vectorcall-style call (positional arguments, then the values of the
// keywords named in `kwnames`), converts and runs one entry; maps C++
// failures to Python ones.
PyObject* call_entry(const Entry& entry, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The same for a call that arrives as a tuple and a dict (a constructor).
PyObject* call_entry(const Entry& entry, PyObject* self, PyObject* args, PyObject* kwargs);

// METH_FASTCALL | METH_KEYWORDS: in the stable ABI since 3.10, its function
// type named publicly only since 3.13.
using FastCallWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <const auto& Table, std::size_t I>
PyObject* fast_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_entry(Table[I], self, args, nargs, kwnames);
}

// One method definition per row of `Table`, in its order, then the
// terminating empty one a type's method list needs.
template <const auto& Table>
auto method_defs_of() {
  constexpr std::size_t N = std::size(Table);
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<PyMethodDef, N + 1>{
        PyMethodDef{Table[I].name,
                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                        static_cast<FastCallWithKeywords>(fast_trampoline<Table, I>))),
                    METH_FASTCALL | METH_KEYWORDS, Table[I].doc}...,
        PyMethodDef{nullptr, nullptr, 0, nullptr}};
  }(std::make_index_sequence<N>{});
}

// Runs `work` with the interpreter lock released, and takes it back before
// returning or passing on an exception. `work` must not touch a Python
// object.
template <class Work>
auto without_interpreter(Work&& work) {
  struct Released {
    PyThreadState* thread = PyEval_SaveThread();
    Released() = default;
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    ~Released() { PyEval_RestoreThread(thread); }
  } released;
  return std::forward<Work>(work)();
}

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
