// The World class: a resident world held by a Python object. Its methods
// bind their arguments through the same table-driven binder as the entries;
// unlike the entries, they let other Python threads run while the engine
// works.
#include "world_type.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "binder.hpp"
#include "vorn_resident/world.hpp"

namespace vorn::binding {

namespace {

// The instance layout, whose size is the type spec's basicsize. `world` is heap-allocated and
// owned by the object, set by wrap and deleted in world_dealloc.
struct WorldObject {
  PyObject_HEAD
  resident::World* world;
};

// Assumes `self` is a World instance whose `world` was set. Every method row is registered on this
// type only, and wrap sets the pointer before the object is returned.
resident::World& world_of(PyObject* self) { return *reinterpret_cast<WorldObject*>(self)->world; }

// Takes ownership of `world`; null with an exception set when the object
// cannot be made.
PyObject* wrap(PyTypeObject* type, resident::World&& world) {
  // The world is moved to the heap first, so if allocation fails below, `held` frees it on return.
  auto held = std::make_unique<resident::World>(std::move(world));
  // The slot is read through PyType_GetSlot rather than a struct field. SLOTS does not set
  // tp_alloc, so this is the inherited allocator, which for a heap type also takes the reference
  // to the type that world_dealloc drops.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Ownership passes to the object only once it exists.
  reinterpret_cast<WorldObject*>(self)->world = held.release();
  return self;
}

void world_dealloc(PyObject* self) {
  // The world is deleted while `self` is still valid, and the type is read before tp_free releases
  // `self`.
  delete reinterpret_cast<WorldObject*>(self)->world;
  PyTypeObject* type = Py_TYPE(self);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// --- construction --------------------------------------------------------

// Parsed without the interpreter lock; the object is made once it is back.
PyObject* construct(PyObject* type, std::string_view state_json) {
  // The view stays valid without the lock because the caller holds the str argument for the whole
  // call.
  auto world = without_interpreter([&] { return resident::World::from_json(state_json); });
  // A parse failure raises the engine's message as ValueError, and no object is made.
  if (!world) return raise_value_error(world.error());
  return wrap(reinterpret_cast<PyTypeObject*>(type), std::move(*world));
}

constexpr Param P_STATE[] = {{"state_json"}};
// A single row outside METHODS, bound by world_new. Its doc is empty because the class doc comes
// from WORLD_DOC.
constexpr Entry CONSTRUCTOR = row<construct>("World", "", P_STATE);

PyObject* world_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // tp_new receives a tuple and a dict, so the tuple/dict overload of call_entry binds them, and
  // the type stands in as `self` so construct can allocate an instance of it.
  return call_entry(CONSTRUCTOR, reinterpret_cast<PyObject*>(type), args, kwargs);
}

// --- methods ---------------------------------------------------------------
// Each runs the engine without the interpreter lock: the world's own mutex,
// taken inside, makes threads sharing one world take turns, and it is only
// ever waited for by a thread that holds no interpreter lock, so a thread
// waiting for the world never blocks one that holds it.

template <Result<std::string> (resident::World::*Operation)(std::string_view)>
PyObject* input_method(PyObject* self, std::string_view input_json) {
  // The reference is taken while the lock is held, and the lambda captures it and `input_json` by
  // reference for use after release.
  resident::World& world = world_of(self);
  return text_result(without_interpreter([&] { return (world.*Operation)(input_json); }));
}

PyObject* evaluate_action(PyObject* self, std::string_view check_json, std::string_view actor,
                          std::optional<std::string_view> target, std::uint64_t seed) {
  resident::World& world = world_of(self);
  // target and seed arrive already defaulted to empty and 0 when left out, as P_EVALUATE sets
  // them.
  return text_result(without_interpreter([&] { return world.evaluate_action(check_json, actor, target, seed); }));
}

PyObject* apply_triggered_mutations(PyObject* self, std::string_view mutations_json, std::string_view actor,
                                    std::optional<std::string_view> target, std::uint64_t seed) {
  resident::World& world = world_of(self);
  return text_result(
      without_interpreter([&] { return world.apply_triggered_mutations(mutations_json, actor, target, seed); }));
}

PyObject* state_json(PyObject* self) {
  resident::World& world = world_of(self);
  // large_text_result keeps the buffer of a whole-state text for the next call.
  return large_text_result(without_interpreter([&] { return world.state_json(); }));
}

PyObject* state_hash(PyObject* self, std::string_view key) {
  resident::World& world = world_of(self);
  // The key is a str here, the same as in the module's world_state_hash.
  return text_result(without_interpreter([&] { return world.state_hash(key); }));
}

PyObject* copy(PyObject* self) {
  resident::World& world = world_of(self);
  // The copy is made without the lock and wrapped once the lock is back; it takes self's type. If
  // allocation fails, wrap frees the copy.
  return wrap(Py_TYPE(self), without_interpreter([&] { return world.copy(); }));
}

PyObject* arena_bytes(PyObject* self) {
  resident::World& world = world_of(self);
  // PyLong_FromSize_t carries the full size_t range.
  return PyLong_FromSize_t(without_interpreter([&] { return world.arena_bytes(); }));
}

// Pickles as its state text: World(state_json) rebuilds an equal world.
PyObject* reduce(PyObject* self) {
  // A failure from state_json passes through with its exception set.
  PyObject* text = state_json(self);
  if (text == nullptr) return nullptr;
  // "N" hands the reference to `text` to the tuple. The result (type, (text,)) makes unpickling
  // call World(text).
  return Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(Py_TYPE(self)), text);
}

constexpr Param P_INPUT[] = {{"input_json"}};
// Like the module's evaluate_action without state_json, since the world supplies the state.
constexpr Param P_EVALUATE[] = {{"check_json"}, {"actor"}, {"target", Default::None}, {"seed", Default::Zero}};
constexpr Param P_APPLY[] = {{"mutations_json"}, {"actor"}, {"target", Default::None}, {"seed", Default::Zero}};
constexpr Param P_KEY[] = {{"key"}};

// The order here is the order of DEFS. The "__reduce__" row is found by pickle under that name.
constexpr Entry METHODS[] = {
    row<input_method<&resident::World::tick_frame>>(
        "tick_frame",
        "tick_frame($self, input_json)\n--\n\n"
        "Resolve one frame on this world. The input is tick_frame's without \"state\";\n"
        "returns {event, rejected, resolved} as a JSON string.",
        P_INPUT),
    row<input_method<&resident::World::tick_epoch>>(
        "tick_epoch",
        "tick_epoch($self, input_json)\n--\n\n"
        "Resolve one offline epoch on this world. The input is tick_epoch's without\n"
        "\"state\"; returns {event, rejected, resolved} as a JSON string.",
        P_INPUT),
    row<input_method<&resident::World::catch_up_epochs>>(
        "catch_up_epochs",
        "catch_up_epochs($self, input_json)\n--\n\n"
        "Resolve missed epochs on this world. The input is catch_up_epochs's without\n"
        "\"state\"; returns {epochsResolved, epochsVoided, events} as a JSON string.",
        P_INPUT),
    row<input_method<&resident::World::reconcile_frames>>(
        "reconcile_frames",
        "reconcile_frames($self, input_json)\n--\n\n"
        "Replay frames from this world as the corrected state. The input is\n"
        "reconcile_frames's without \"correctedState\"; returns {events, framesReplayed}.",
        P_INPUT),
    row<evaluate_action>("evaluate_action",
                         "evaluate_action($self, check_json, actor, target=None, seed=0)\n--\n\n"
                         "Resolve a check on this world. Returns {dc, degree, delta, natural, roll}\n"
                         "as a JSON string.",
                         P_EVALUATE),
    row<apply_triggered_mutations>(
        "apply_triggered_mutations",
        "apply_triggered_mutations($self, mutations_json, actor, target=None, seed=0)\n--\n\n"
        "Apply a flat mutation list to this world. Returns the mutations applied as a\n"
        "JSON array, written as a tick event's mutations_applied.",
        P_APPLY),
    row<state_json>("state_json",
                    "state_json($self)\n--\n\n"
                    "The state as JSON text, as the entries' \"state\" member would be."),
    row<state_hash>("state_hash",
                    "state_hash($self, key)\n--\n\n"
                    "world_state_hash(key, self.state_json()), without writing the text.",
                    P_KEY),
    row<copy>("copy",
              "copy($self)\n--\n\n"
              "An independent world holding an equal state."),
    row<arena_bytes>("arena_bytes",
                     "arena_bytes($self)\n--\n\n"
                     "Bytes the world's tree holds, replaced values included until it compacts."),
    row<reduce>("__reduce__", "__reduce__($self)\n--\n\n"),
};

// Keeps the terminating definition, because Py_tp_methods needs a terminated list, and static
// storage, because the type keeps pointing at it.
std::array DEFS = method_defs_of<METHODS>();

const char WORLD_DOC[] =
    "World(state_json)\n--\n\n"
    "A world state kept parsed between calls: a frame costs what its commands\n"
    "cost, not what the world weighs. Results and state are byte-identical to\n"
    "chaining the JSON entries; a failed call changes nothing.";

// tp_alloc and tp_free are left out, so the inherited ones are what wrap and world_dealloc look
// up.
PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(world_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(world_dealloc)},
    {Py_tp_methods, DEFS.data()},
    {Py_tp_doc, const_cast<char*>(WORLD_DOC)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, World cannot be subclassed.
PyType_Spec WORLD_TYPE_SPEC = {"vorn_engine_native.World", static_cast<int>(sizeof(WorldObject)), 0, Py_TPFLAGS_DEFAULT,
                    SLOTS};

}  // namespace

// Makes a new heap type on each call and returns a new reference, or null with an exception set;
// module initialisation calls it once.
PyObject* new_world_type() { return PyType_FromSpec(&WORLD_TYPE_SPEC); }

}  // namespace vorn::binding
