// The World class: a resident world held by a Python object. Its methods
// bind their arguments through the same table-driven binder as the entries
// and hold the interpreter lock for the whole call, so threads sharing one
// world take turns.
#include "world_type.hpp"

#include <array>
#include <memory>
#include <utility>

#include "binder.hpp"
#include "vorn_resident/world.hpp"

namespace vorn::binding {

namespace {

struct WorldObject {
  PyObject_HEAD
  resident::World* world;
};

resident::World& world_of(PyObject* self) { return *reinterpret_cast<WorldObject*>(self)->world; }

// Takes ownership of `world`; null with an exception set when the object
// cannot be made.
PyObject* wrap(PyTypeObject* type, resident::World&& world) {
  auto held = std::make_unique<resident::World>(std::move(world));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<WorldObject*>(self)->world = held.release();
  return self;
}

void world_dealloc(PyObject* self) {
  delete reinterpret_cast<WorldObject*>(self)->world;
  PyTypeObject* type = Py_TYPE(self);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// --- construction --------------------------------------------------------

PyObject* construct(PyObject* type, std::span<Arg> a) {
  auto world = resident::World::from_json(a[0].text);
  if (!world) return raise_value_error(world.error());
  return wrap(reinterpret_cast<PyTypeObject*>(type), std::move(*world));
}

constexpr Param P_STATE[] = {{"state_json", ArgKind::Text}};
const Entry CONSTRUCTOR{"World", "", P_STATE, construct};

PyObject* world_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_entry(CONSTRUCTOR, reinterpret_cast<PyObject*>(type), args, kwargs);
}

// --- methods ---------------------------------------------------------------

template <Result<std::string> (resident::World::*Operation)(std::string_view)>
PyObject* input_method(PyObject* self, std::span<Arg> a) {
  return text_result((world_of(self).*Operation)(a[0].text));
}

PyObject* evaluate_action(PyObject* self, std::span<Arg> a) {
  return text_result(world_of(self).evaluate_action(a[0].text, a[1].text, optional_text(a[2]), a[3].u64));
}

PyObject* apply_triggered_mutations(PyObject* self, std::span<Arg> a) {
  return text_result(world_of(self).apply_triggered_mutations(a[0].text, a[1].text, optional_text(a[2]), a[3].u64));
}

PyObject* state_json(PyObject* self, std::span<Arg>) { return large_text_result(world_of(self).state_json()); }

PyObject* state_hash(PyObject* self, std::span<Arg> a) { return text_result(world_of(self).state_hash(a[0].text)); }

PyObject* copy(PyObject* self, std::span<Arg>) { return wrap(Py_TYPE(self), world_of(self).copy()); }

PyObject* last_events(PyObject* self, std::span<Arg>) {
  const auto& events = world_of(self).last_events();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(events.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < events.size(); ++i) {
    PyObject* text = PyUnicode_FromStringAndSize(events[i].data(), static_cast<Py_ssize_t>(events[i].size()));
    if (text == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), text);  // steals the reference
  }
  return list;
}

PyObject* arena_bytes(PyObject* self, std::span<Arg>) { return PyLong_FromSize_t(world_of(self).arena_bytes()); }

// Pickles as its state text: World(state_json) rebuilds an equal world.
PyObject* reduce(PyObject* self, std::span<Arg>) {
  PyObject* text = large_text_result(world_of(self).state_json());
  if (text == nullptr) return nullptr;
  PyObject* result = Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(Py_TYPE(self)), text);
  return result;
}

constexpr Param P_INPUT[] = {{"input_json", ArgKind::Text}};
constexpr Param P_EVALUATE[] = {{"check_json", ArgKind::Text},
                                {"actor", ArgKind::Text},
                                {"target", ArgKind::OptionalText, Default::PyNone},
                                {"seed", ArgKind::U64, Default::Zero}};
constexpr Param P_APPLY[] = {{"mutations_json", ArgKind::Text},
                             {"actor", ArgKind::Text},
                             {"target", ArgKind::OptionalText, Default::PyNone},
                             {"seed", ArgKind::U64, Default::Zero}};
constexpr Param P_KEY[] = {{"key", ArgKind::Text}};

const Entry METHODS[] = {
    {"tick_frame",
     "tick_frame($self, input_json)\n--\n\n"
     "Resolve one frame on this world. The input is tick_frame's without \"state\";\n"
     "returns {event, rejected, resolved} as a JSON string.",
     P_INPUT, input_method<&resident::World::tick_frame>},
    {"tick_epoch",
     "tick_epoch($self, input_json)\n--\n\n"
     "Resolve one offline epoch on this world. The input is tick_epoch's without\n"
     "\"state\"; returns {event, rejected, resolved} as a JSON string.",
     P_INPUT, input_method<&resident::World::tick_epoch>},
    {"catch_up_epochs",
     "catch_up_epochs($self, input_json)\n--\n\n"
     "Resolve missed epochs on this world. The input is catch_up_epochs's without\n"
     "\"state\"; returns {epochsResolved, epochsVoided, events} as a JSON string.",
     P_INPUT, input_method<&resident::World::catch_up_epochs>},
    {"reconcile_frames",
     "reconcile_frames($self, input_json)\n--\n\n"
     "Replay frames from this world as the corrected state. The input is\n"
     "reconcile_frames's without \"correctedState\"; returns {events, framesReplayed}.",
     P_INPUT, input_method<&resident::World::reconcile_frames>},
    {"evaluate_action",
     "evaluate_action($self, check_json, actor, target=None, seed=0)\n--\n\n"
     "Resolve a check on this world. Returns {dc, degree, delta, natural, roll}\n"
     "as a JSON string.",
     P_EVALUATE, evaluate_action},
    {"apply_triggered_mutations",
     "apply_triggered_mutations($self, mutations_json, actor, target=None, seed=0)\n--\n\n"
     "Apply a flat mutation list to this world. Returns the mutations applied as a\n"
     "JSON array, written as a tick event's mutations_applied.",
     P_APPLY, apply_triggered_mutations},
    {"state_json",
     "state_json($self)\n--\n\n"
     "The state as JSON text, as the entries' \"state\" member would be.",
     {}, state_json},
    {"state_hash",
     "state_hash($self, key)\n--\n\n"
     "world_state_hash(key, self.state_json()), without writing the text.",
     P_KEY, state_hash},
    {"last_events",
     "last_events($self)\n--\n\n"
     "The events the last successful tick_frame, tick_epoch or catch_up_epochs\n"
     "produced, each as its result writes it: what a host signs. Empty after a\n"
     "failed call and after any other method that changes the world.",
     {}, last_events},
    {"copy",
     "copy($self)\n--\n\n"
     "An independent world holding an equal state.",
     {}, copy},
    {"arena_bytes",
     "arena_bytes($self)\n--\n\n"
     "Bytes the world's tree holds, replaced values included until it compacts.",
     {}, arena_bytes},
    {"__reduce__", "__reduce__($self)\n--\n\n", {}, reduce},
};

constexpr std::size_t METHOD_COUNT = std::size(METHODS);

template <std::size_t I>
PyObject* trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_entry(METHODS[I], self, args, kwargs);
}

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I) + 1> make_defs(std::index_sequence<I...>) {
  return {PyMethodDef{METHODS[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline<I>)),
                      METH_VARARGS | METH_KEYWORDS, METHODS[I].doc}...,
          PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

std::array<PyMethodDef, METHOD_COUNT + 1> DEFS = make_defs(std::make_index_sequence<METHOD_COUNT>{});

const char WORLD_DOC[] =
    "World(state_json)\n--\n\n"
    "A world state kept parsed between calls: a frame costs what its commands\n"
    "cost, not what the world weighs. Results and state are byte-identical to\n"
    "chaining the JSON entries; a failed call changes nothing.";

PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(world_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(world_dealloc)},
    {Py_tp_methods, DEFS.data()},
    {Py_tp_doc, const_cast<char*>(WORLD_DOC)},
    {0, nullptr},
};

PyType_Spec WORLD_TYPE_SPEC = {"vorn_engine_native.World", static_cast<int>(sizeof(WorldObject)), 0, Py_TPFLAGS_DEFAULT,
                    SLOTS};

}  // namespace

PyObject* new_world_type() { return PyType_FromSpec(&WORLD_TYPE_SPEC); }

}  // namespace vorn::binding
