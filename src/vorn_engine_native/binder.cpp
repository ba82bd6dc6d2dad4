#include "binder.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// LLVM's libc++abi (the wheels' runtime) defines this but leaves it out of
// its public cxxabi.h; GNU's declares it there.
#if defined(_LIBCPPABI_VERSION)
namespace __cxxabiv1 {
extern "C" void* __cxa_get_globals() noexcept;
}  // namespace __cxxabiv1
#endif

#include "vorn_json/buffers.hpp"
#include "vorn_json/sink.hpp"
#include "vorn_text/bytes.hpp"

namespace vorn::binding {

PyObject* internal_error = nullptr;

namespace {

// The C++ runtime keeps each thread's exception state in thread-local
// storage of a library loaded after the interpreter started; glibc
// allocates that on the thread's first throw and ends the process if it
// cannot, so a bad_alloc thrown with the heap full would abort instead of
// becoming MemoryError. Each thread therefore touches it on entering the
// module, after checking that the heap has room. The flag is initial-exec:
// it sits in the thread's static block, so reading it never allocates.
[[gnu::tls_model("initial-exec")]] thread_local bool exception_state_ready = false;

// Far more than that state and glibc's bookkeeping for it need.
constexpr std::size_t EXCEPTION_STATE_HEADROOM = std::size_t{64} << 10;

// "argument 'name': " followed by the reason, as a TypeError.
void type_error(const Param& p, const char* expected, PyObject* got) {
  PyObject* type_name = PyType_GetName(Py_TYPE(got));
  if (type_name == nullptr) return;
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %U", p.name, expected, type_name);
  Py_DECREF(type_name);
}

// An int as a new reference to itself; an object with __index__ as the int
// it gives.
PyObject* as_index(const Param& p, PyObject* obj) {
  if (!PyIndex_Check(obj)) {
    PyObject* type_name = PyType_GetName(Py_TYPE(obj));
    if (type_name == nullptr) return nullptr;
    PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be interpreted as an integer", p.name,
                 type_name);
    Py_DECREF(type_name);
    return nullptr;
  }
  return PyNumber_Index(obj);
}

// Reads an integer argument with `read`, which returns false with an
// exception set. An int (bool and other subclasses included) is read as it
// stands, which is what __index__ would give, without the round trip through
// a new reference.
template <class Read>
bool read_integer(const Param& p, PyObject* obj, Read read) {
  if (PyLong_Check(obj)) return read(obj);
  PyObject* n = as_index(p, obj);
  if (n == nullptr) return false;
  bool ok = read(n);
  Py_DECREF(n);
  return ok;
}

// Texts at least this long (in code points) that are not ASCII are turned
// into UTF-8 here rather than by the interpreter. Below it the interpreter's
// encoder, which writes into the str itself, touches less memory, and wins
// on a call that finds its caches cold.
constexpr Py_ssize_t CHUNKED_TEXT = Py_ssize_t{1} << 16;
// Small enough that a slice (32 KiB) stays in cache and on the stack.
constexpr Py_ssize_t CHUNK = Py_ssize_t{1} << 13;

// str.isascii of the str itself (a subclass cannot change the answer): free,
// since the interpreter records it with the text.
int is_ascii(PyObject* text) {
  PyObject* answer = PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "isascii", "O", text);
  if (answer == nullptr) return -1;
  int ascii = PyObject_IsTrue(answer);
  Py_DECREF(answer);
  return ascii;
}

// Appends the UTF-8 form of `n` code points; false at a surrogate, which
// has none.
bool put_utf8(const Py_UCS4* in, std::size_t n, json::Sink& sink) {
  char* out = sink.reserve(4 * n);
  char* start = out;
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Runs of ASCII, sixteen code points at a time, narrowed by two packs
    // (no code point of the run saturates them).
    if (i + 16 <= n) {
      const auto* v = reinterpret_cast<const __m128i*>(in + i);
      __m128i a = _mm_loadu_si128(v);
      __m128i b = _mm_loadu_si128(v + 1);
      __m128i c = _mm_loadu_si128(v + 2);
      __m128i d = _mm_loadu_si128(v + 3);
      __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
      if (_mm_movemask_epi8(_mm_cmpgt_epi32(any, _mm_set1_epi32(0x7F))) == 0) {
        __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
        out += 16;
        i += 16;
        continue;
      }
    }
#endif
    // Runs of ASCII, eight code points at a time.
    if (i + 8 <= n) {
      Py_UCS4 any = in[i] | in[i + 1] | in[i + 2] | in[i + 3] | in[i + 4] | in[i + 5] | in[i + 6] | in[i + 7];
      if (any < 0x80) {
        for (std::size_t k = 0; k < 8; ++k) out[k] = static_cast<char>(in[i + k]);
        out += 8;
        i += 8;
        continue;
      }
    }
    Py_UCS4 c = in[i++];
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    out = text::put_utf8(out, c);
  }
  sink.commit(static_cast<std::size_t>(out - start));
  return true;
}

// The UTF-8 form of a long non-ASCII str, a slice at a time through a
// buffer that stays in cache, into a buffer kept from call to call: the
// interpreter's own conversion goes code point by code point into fresh
// memory, and took a quarter of a round trip of a large world. 1 when done,
// 0 at a surrogate (left to the interpreter, for its own error), -1 on error.
int chunked_utf8(PyObject* text, Py_ssize_t length, std::string& owned) {
  owned = json::text_buffer(static_cast<std::size_t>(length) + static_cast<std::size_t>(length) / 4 + 4 * CHUNK);
  json::Sink sink(owned);
  // On the stack: a buffer from the heap each call grew and trimmed the heap
  // each call, and faulted its pages in again. Written before it is read.
  Py_UCS4 slice[CHUNK];
  for (Py_ssize_t begin = 0; begin < length; begin += CHUNK) {
    Py_ssize_t end = std::min(length, begin + CHUNK);
    PyObject* part = PyUnicode_Substring(text, begin, end);
    if (part == nullptr) return -1;
    Py_UCS4* copied = PyUnicode_AsUCS4(part, slice, CHUNK, 0);
    Py_DECREF(part);
    if (copied == nullptr) return -1;
    if (!put_utf8(slice, static_cast<std::size_t>(end - begin), sink)) return 0;
  }
  return 1;
}

// The interpreter's UnicodeEncodeError for a lone surrogate holds the whole
// argument, which may be a key or a whole input holding one: keep the class
// and the reason, but carry only the offending character.
void narrow_encode_error(PyObject* text) {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_ssize_t start = 0;
  int located = value == nullptr ? -1 : PyUnicodeEncodeError_GetStart(value, &start);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  if (located != 0) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return;
  }
  PyObject* character = PyUnicode_Substring(text, start, start + 1);
  if (character == nullptr) return;
  PyObject* error = PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", "utf-8", character, Py_ssize_t{0},
                                          Py_ssize_t{1}, "surrogates not allowed");
  Py_DECREF(character);
  if (error == nullptr) return;
  PyErr_SetObject(PyExc_UnicodeEncodeError, error);
  Py_DECREF(error);
}

// The UTF-8 form of a long non-ASCII str is made here; a short or ASCII one
// is the interpreter's own cached form.
bool utf8_of(PyObject* obj, std::string_view& out, std::string& owned) {
  if (Py_ssize_t length = PyUnicode_GetLength(obj); length >= CHUNKED_TEXT) {
    int ascii = is_ascii(obj);
    if (ascii < 0) return false;
    if (ascii == 0) {
      int done = chunked_utf8(obj, length, owned);
      if (done < 0) return false;
      if (done > 0) {
        out = owned;
        return true;
      }
    }
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    narrow_encode_error(obj);
    return false;
  }
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// Where a keyword's value goes; false with TypeError set when it names no
// parameter or one already given.
bool place_keyword(const Entry& entry, PyObject* key, PyObject* value, PyObject** slots) {
  const std::size_t n = entry.params.size();
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "keywords must be strings");
    return false;
  }
  std::size_t index = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, entry.params[i].name) == 0) {
      index = i;
      break;
    }
  }
  if (index == n) {
    PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key, entry.name);
    return false;
  }
  if (slots[index] != nullptr) {
    PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)", entry.name,
                 entry.params[index].name, index + 1);
    return false;
  }
  slots[index] = value;
  return true;
}

// The interpreter's own wording for binding errors.
bool check_positional_count(const Entry& entry, Py_ssize_t given) {
  const std::size_t n = entry.params.size();
  if (static_cast<std::size_t>(given) <= n) return true;
  if (n == 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", entry.name, given);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", entry.name, n, n == 1 ? "" : "s",
                 given);
  }
  return false;
}

PyObject* refuse_keywords(const Entry& entry) {
  PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", entry.name);
  return nullptr;
}

// Every parameter not given takes its default, or the call is refused.
bool fill_defaults(const Entry& entry, PyObject** slots) {
  for (std::size_t i = 0; i < entry.params.size(); ++i) {
    if (slots[i] != nullptr) continue;
    switch (entry.params[i].fallback) {
      case Default::Required:
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", entry.name,
                     entry.params[i].name, i + 1);
        return false;
      case Default::None: slots[i] = Py_None; break;
      case Default::Zero: break;  // the converter's zero
    }
  }
  return true;
}

// Converts and runs a bound entry; maps C++ failures to Python ones.
PyObject* run(const Entry& entry, PyObject* self, PyObject* const* slots) {
  if (!ensure_exception_state()) return PyErr_NoMemory();
  try {
    return entry.invoke(entry, self, slots);
  } catch (const std::bad_alloc&) {  // bad_array_new_length included
    return PyErr_NoMemory();
  } catch (const std::length_error&) {  // a size beyond what a container can hold
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(internal_error, e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(internal_error, "unknown internal failure");
    return nullptr;
  }
}

}  // namespace

bool convert_i64(const Param& p, PyObject* obj, std::int64_t& out) {
  return read_integer(p, obj, [&](PyObject* n) {
    out = PyLong_AsLongLong(n);
    return !(out == -1 && PyErr_Occurred());
  });
}

bool convert_u64(const Param& p, PyObject* obj, std::uint64_t& out) {
  return read_integer(p, obj, [&](PyObject* n) {
    out = PyLong_AsUnsignedLongLong(n);
    return !(out == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
  });
}

bool convert_u32(const Param& p, PyObject* obj, std::uint32_t& out) {
  return read_integer(p, obj, [&](PyObject* n) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow != 0) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C integer");
      return false;
    }
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
  });
}

bool convert_text(const Param& p, PyObject* obj, std::string_view& out, std::string& owned) {
  if (!PyUnicode_Check(obj)) {
    type_error(p, "str", obj);
    return false;
  }
  return utf8_of(obj, out, owned);
}

bool convert_optional_text(const Param& p, PyObject* obj, std::optional<std::string_view>& out, std::string& owned) {
  if (obj == Py_None) {
    out.reset();
    return true;
  }
  if (!PyUnicode_Check(obj)) {
    type_error(p, "str or None", obj);
    return false;
  }
  std::string_view text;
  if (!utf8_of(obj, text, owned)) return false;
  out = text;
  return true;
}

bool convert_bytes(const Param& p, PyObject* obj, std::string_view& out) {
  if (!PyBytes_Check(obj)) {
    type_error(p, "bytes", obj);
    return false;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) != 0) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool convert_entries(const Param& p, PyObject* obj, std::vector<InitiativeEntry>& out) {
  if (PyUnicode_Check(obj) || PyDict_Check(obj) || !PySequence_Check(obj)) {
    type_error(p, "a sequence of tuples", obj);
    return false;
  }
  Py_ssize_t count = PySequence_Size(obj);
  if (count < 0) return false;
  // The length is the caller's word (a range can claim 10**18 items): room
  // for more than a typical list comes only as items actually convert.
  out.reserve(std::min(static_cast<std::size_t>(count), std::size_t{1024}));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return false;
    bool ok = true;
    if (!PyTuple_Check(item)) {
      type_error(p, "tuple items", item);
      ok = false;
    } else if (Py_ssize_t len = PyTuple_Size(item); len != 4) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 4, but got tuple of length %zd", len);
      ok = false;
    } else {
      InitiativeEntry row{};
      for (Py_ssize_t k = 0; ok && k < 4; ++k) {
        ok = convert_i64(p, PyTuple_GetItem(item, k), row[static_cast<std::size_t>(k)]);
      }
      if (ok) out.push_back(row);
    }
    Py_DECREF(item);
    if (!ok) return false;
  }
  return true;
}

void recycle_owned(std::string& owned) {
  if (owned.capacity() != 0) json::recycle_text_buffer(std::move(owned));
}

bool ensure_exception_state() {
  if (exception_state_ready) return true;
  // Too little room: refuse now rather than let glibc abort on the first
  // throw. The probe's memory is returned just before the state takes its
  // share of it.
  void* headroom = std::malloc(EXCEPTION_STATE_HEADROOM);
  if (headroom == nullptr) return false;
  std::free(headroom);
  void* volatile state = abi::__cxa_get_globals();
  static_cast<void>(state);
  exception_state_ready = true;
  return true;
}

PyObject* new_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* raise_value_error(std::string_view message) {
  PyObject* text = new_text(message);
  if (text != nullptr) {
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
  }
  return nullptr;
}

PyObject* text_result(const Result<std::string>& out) {
  if (!out) return raise_value_error(out.error());
  return new_text(*out);
}

PyObject* large_text_result(Result<std::string>&& out) {
  if (!out) return raise_value_error(out.error());
  PyObject* result = new_text(*out);
  json::recycle_text_buffer(std::move(*out));
  return result;
}

PyObject* call_entry(const Entry& entry, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[MAX_PARAMS] = {};
  if (!check_positional_count(entry, nargs)) return nullptr;
  std::copy(args, args + nargs, slots);
  if (kwnames != nullptr) {
    Py_ssize_t keywords = PyTuple_Size(kwnames);
    if (keywords < 0) return nullptr;
    if (keywords > 0 && entry.params.empty()) return refuse_keywords(entry);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      if (!place_keyword(entry, PyTuple_GetItem(kwnames, k), args[nargs + k], slots)) return nullptr;
    }
  }
  if (!fill_defaults(entry, slots)) return nullptr;
  return run(entry, self, slots);
}

PyObject* call_entry(const Entry& entry, PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* slots[MAX_PARAMS] = {};
  Py_ssize_t given = PyTuple_Size(args);
  if (given < 0 || !check_positional_count(entry, given)) return nullptr;
  for (Py_ssize_t i = 0; i < given; ++i) slots[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    if (entry.params.empty()) return refuse_keywords(entry);
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(entry, key, value, slots)) return nullptr;
    }
  }
  if (!fill_defaults(entry, slots)) return nullptr;
  return run(entry, self, slots);
}

}  // namespace vorn::binding
