/*
 * Defines the module's callable entries as small C++ functions over engine calls, each taking
 * `self` first and then one typed parameter per Python parameter, and lists them in one constexpr
 * table that pairs each function with its name, parameter names and defaults, docstring and
 * visibility. The binder derives every argument's conversion from those parameter types, so the
 * table is the whole binding. A PyMethodDef array is generated from the table, one per row by
 * index, and both are handed to module initialisation in the same order. Plain values become
 * Python objects directly; engine Results become a str or a ValueError carrying the engine's
 * message.
 */
#include "entries.hpp"

#include "definition_check.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn_combat/initiative.hpp"
#include "vorn_combat/range_band.hpp"
#include "vorn_epoch/catch_up.hpp"
#include "vorn_epoch/tick_epoch.hpp"
#include "vorn_events/hmac.hpp"
#include "vorn_events/record.hpp"
#include "vorn_math/floor_div.hpp"
#include "vorn_math/pcg32.hpp"
#include "vorn_frame/reconcile.hpp"
#include "vorn_frame/tick_frame.hpp"
#include "vorn_ruleset/action.hpp"
#include "vorn_session/resume.hpp"
#include "vorn_snapshot/state_hash.hpp"

namespace vorn::binding {

namespace {

using math::Pcg32;

// --- numerics and combat ---------------------------------------------------

PyObject* version(PyObject*) { return new_text(VERSION); }

// `feet` arrives already range-checked as a signed 64-bit integer by convert_i64, and the engine's
// band comes back as a str.
PyObject* band_from_distance_ft(PyObject*, std::int64_t feet) {
  return new_text(combat::band_from_distance_ft(feet));
}

// Both bands arrive as UTF-8 views of str arguments, and PyBool_FromLong turns the engine's
// boolean into True or False.
PyObject* band_within(PyObject*, std::string_view band, std::string_view max_band) {
  return PyBool_FromLong(combat::band_within(band, max_band));
}

// A fresh generator is seeded on every call and no generator state outlives it, so the same seed
// and sides always give the same roll.
PyObject* roll_die(PyObject*, std::uint64_t seed, std::uint32_t sides) {
  return PyLong_FromUnsignedLong(Pcg32::seeded(seed).roll_die(sides));
}

// Both `count` and `sides` pass convert_u32's range check, so a value outside the unsigned 32-bit
// range is refused before the engine runs.
PyObject* roll_dice(PyObject*, std::uint64_t seed, std::uint32_t count, std::uint32_t sides) {
  return PyLong_FromUnsignedLongLong(math::roll_dice(seed, count, sides));
}

// Applies the output function to the state a generator holds right after seeding; nothing is drawn
// or advanced, so each seed maps to exactly one value.
PyObject* pcg32_next(PyObject*, std::uint64_t seed) {
  return PyLong_FromUnsignedLong(Pcg32::output(Pcg32::seeded(seed).state()));
}

// When the engine refuses the pair, its message is raised unchanged as ValueError and no integer
// is returned.
PyObject* floor_div(PyObject*, std::int64_t a, std::int64_t b) {
  auto q = math::floor_div(a, b);
  if (!q) return raise_value_error(q.error());
  return PyLong_FromLongLong(*q);
}

// `entries` views the vector its converter filled, which lives until this call returns.
PyObject* initiative_order_ids(PyObject*, InitiativeEntries entries) {
  std::vector<std::int64_t> ids = combat::initiative_order_ids(entries);
  // PyList_New leaves every slot null, so each one must be filled before the list is returned.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* id = PyLong_FromLongLong(ids[i]);
    // The partly filled list is released on failure; CPython's list deallocation skips the null
    // slots that are still unfilled.
    if (id == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem steals the reference to `id`, so it is not released here.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), id);
  }
  return list;
}

// --- signing and hashing ---------------------------------------------------

PyObject* hmac_sha256_hex(PyObject*, Bytes key, std::string_view message) {
  // The key must be a bytes object, because Bytes refuses a str, while the message is the UTF-8 of
  // a str.
  return new_text(events::hmac_sha256_hex(key.data, message));
}

PyObject* sign_record(PyObject*, Bytes key, std::uint64_t seq, std::string_view type, std::string_view payload_json,
                      std::string_view prev_sig) {
  // `seq` is range-checked as unsigned 64-bit, and an engine failure (such as a payload the engine
  // refuses) comes back from text_result as ValueError.
  return text_result(events::sign_record_from_json(key.data, seq, type, payload_json, prev_sig));
}

// Unlike hmac_sha256_hex and sign_record, the key here is a str and reaches the engine as its
// UTF-8.
PyObject* world_state_hash(PyObject*, std::string_view key, std::string_view state_json) {
  return text_result(snapshot::world_state_hash_from_json(key, state_json));
}

PyObject* global_region_hash(PyObject*, std::string_view key, std::string_view regions_json) {
  return text_result(snapshot::global_region_hash_from_json(key, regions_json));
}

// --- actions and worlds ----------------------------------------------------

PyObject* evaluate_action(PyObject*, std::string_view state_json, std::string_view check_json, std::string_view actor,
                          std::optional<std::string_view> target, std::uint64_t seed) {
  // large_text_result is used because the result carries a whole state, and its buffer is kept for
  // the next such call. For evaluate_action(s, c, "a"), the bound slots for target and seed are
  // null, so target stays empty and seed stays 0.
  return large_text_result(ruleset::evaluate_action_from_json(state_json, check_json, actor, target, seed));
}

PyObject* apply_triggered_mutations(PyObject*, std::string_view state_json, std::string_view mutations_json,
                                    std::string_view actor, std::optional<std::string_view> target,
                                    std::uint64_t seed) {
  return large_text_result(
      ruleset::apply_triggered_mutations_from_json(state_json, mutations_json, actor, target, seed));
}

// One instantiation per engine operation that takes a single JSON text, so each row gets its own
// Call<...>::invoke.
template <Result<std::string> (*Operation)(std::string_view)>
PyObject* text_entry(PyObject*, std::string_view input_json) {
  return large_text_result(Operation(input_json));
}

// --- the table -------------------------------------------------------------

constexpr Param SEED{"seed"};
// Each Param array must have exactly as many names as its function has parameters, which row's
// static_assert enforces. The names are the keywords callers may use, and a parameter with no
// fallback is Required.
constexpr Param P_FEET[] = {{"feet"}};
constexpr Param P_BAND_WITHIN[] = {{"band"}, {"max_band"}};
// SEED is shared by the rows whose first parameter is the seed.
constexpr Param P_ROLL_DIE[] = {SEED, {"sides"}};
constexpr Param P_ROLL_DICE[] = {SEED, {"count"}, {"sides"}};
constexpr Param P_PCG32_NEXT[] = {SEED};
constexpr Param P_FLOOR_DIV[] = {{"a"}, {"b"}};
constexpr Param P_INITIATIVE[] = {{"entries"}};
constexpr Param P_HMAC[] = {{"key"}, {"message"}};
// "type_" is the keyword callers use for the record type.
constexpr Param P_SIGN_RECORD[] = {{"key"}, {"seq"}, {"type_"}, {"payload_json"}, {"prev_sig"}};
constexpr Param P_STATE_HASH[] = {{"key"}, {"state_json"}};
constexpr Param P_REGION_HASH[] = {{"key"}, {"regions_json"}};
// target falls back to None, which leaves the optional empty, and seed falls back to zero.
constexpr Param P_EVALUATE_ACTION[] = {
    {"state_json"}, {"check_json"}, {"actor"}, {"target", Default::None}, {"seed", Default::Zero}};
// Shared by the five single-JSON rows built from text_entry.
constexpr Param P_INPUT[] = {{"input_json"}};
constexpr Param P_APPLY_TRIGGERED[] = {
    {"state_json"}, {"mutations_json"}, {"actor"}, {"target", Default::None}, {"seed", Default::Zero}};
constexpr Param P_DEFINITION[] = {{"definition_json"}};

// The public entries in registration order, then the private ones.
constexpr Entry ENTRIES[] = {
    row<version>("version", "version()\n--\n\n"),
    row<band_from_distance_ft>("band_from_distance_ft", "band_from_distance_ft(feet)\n--\n\n", P_FEET),
    row<band_within>("band_within", "band_within(band, max_band)\n--\n\n", P_BAND_WITHIN),
    row<roll_die>("roll_die", "roll_die(seed, sides)\n--\n\n", P_ROLL_DIE),
    row<roll_dice>("roll_dice", "roll_dice(seed, count, sides)\n--\n\n", P_ROLL_DICE),
    row<pcg32_next>("pcg32_next", "pcg32_next(seed)\n--\n\n", P_PCG32_NEXT),
    row<floor_div>("floor_div", "floor_div(a, b)\n--\n\n", P_FLOOR_DIV),
    row<initiative_order_ids>(
        "initiative_order_ids",
        "initiative_order_ids(entries)\n--\n\n"
        "Order initiative entries and return their ids. Each entry is a\n"
        "(id, total, modifier, d20) tuple. Same tiebreak as the core: total DESC,\n"
        "modifier DESC, d20 DESC, id ASC (string compare - see the engine's note on the\n"
        "id tiebreak; numeric ids round-trip through to_string/parse here).",
        P_INITIATIVE),
    row<hmac_sha256_hex>("hmac_sha256_hex", "hmac_sha256_hex(key, message)\n--\n\n", P_HMAC),
    row<sign_record>(
        "sign_record",
        "sign_record(key, seq, type_, payload_json, prev_sig)\n--\n\n"
        "Sign one event record. `payload_json` is a JSON string (e.g. json.dumps(...));\n"
        "raises ValueError if it is not valid JSON or carries a non-canonicalizable\n"
        "value (e.g. a fractional number - banned from signed event data).",
        P_SIGN_RECORD),
    row<world_state_hash>(
        "world_state_hash",
        "world_state_hash(key, state_json)\n--\n\n"
        "HMAC-SHA-256 of the canonical world state (byte-identical to TS/Python worldStateHash).",
        P_STATE_HASH),
    row<global_region_hash>(
        "global_region_hash",
        "global_region_hash(key, regions_json)\n--\n\n"
        "The global region hash (interest-management Merkle root). `regions_json` is\n"
        "{ regionId: regionState, ... }. Byte-identical to TS globalRegionHash.",
        P_REGION_HASH),
    row<evaluate_action>(
        "evaluate_action",
        "evaluate_action(state_json, check_json, actor, target=None, seed=0)\n--\n\n"
        "Resolve a check action (roll vs DC -> degree -> mutations). Returns\n"
        "{state, degree, roll, natural, dc, delta} as a JSON string.",
        P_EVALUATE_ACTION),
    row<apply_triggered_mutations>(
        "apply_triggered_mutations",
        "apply_triggered_mutations(state_json, mutations_json, actor, target=None, seed=0)\n--\n\n"
        "Apply a flat mutation list (the trigger path). Returns the new state as a JSON string.",
        P_APPLY_TRIGGERED),
    row<text_entry<epoch::tick_epoch_from_json>>(
        "tick_epoch",
        "tick_epoch(input_json)\n--\n\n"
        "Resolve one offline epoch. Input JSON: {worldId, state, epochNumber, proposals,\n"
        "ruleset, actorTags?, maxActions?}. Returns {state, event, resolved, rejected}.",
        P_INPUT),
    row<text_entry<epoch::catch_up_epochs_from_json>>(
        "catch_up_epochs",
        "catch_up_epochs(input_json)\n--\n\n"
        "Replay offline epochs up to currentEpoch, bounded by maxCatchup (excess voided).\n"
        "Input JSON: {worldId, state, currentEpoch, maxCatchup, ruleset, proposalsByEpoch?,\n"
        "actorTags?, maxActions?}. Returns {state, events, epochsResolved, epochsVoided}.",
        P_INPUT),
    row<text_entry<session::resume_from_json>>(
        "resume_session",
        "resume_session(input_json)\n--\n\n"
        "Reconstruct + verify + fast-forward a world from a bundle (Phase 4, fail-closed).\n"
        "Input JSON: {key, bundle, currentEpoch, maxCatchup, ruleset, proposalsByEpoch?,\n"
        "actorTags?, maxActions?}. Returns {worldId, state, newEvents, epochsResolved,\n"
        "epochsVoided}. Raises ValueError on a corrupted snapshot, tampered tail, or time-travel.",
        P_INPUT),
    row<text_entry<frame::tick_frame_from_json>>(
        "tick_frame",
        "tick_frame(input_json)\n--\n\n"
        "Resolve one server frame (real-time multiplayer). Input JSON: {worldId, state,\n"
        "frameNumber, commands, ruleset, playerEntities, maxCommandsPerPlayer?,\n"
        "maxCommands?}. Returns {state, event, resolved, rejected}.",
        P_INPUT),
    row<text_entry<frame::reconcile_frames_from_json>>(
        "reconcile_frames",
        "reconcile_frames(input_json)\n--\n\n"
        "Client-side rollback reconciliation. Input JSON: {worldId, correctedState,\n"
        "commandsByFrame, toFrame, ruleset, playerEntities, maxCommandsPerPlayer?,\n"
        "maxCommands?}. Returns {state, events, framesReplayed}.",
        P_INPUT),
    row<validate_definition>("_validate_definition", VALIDATE_DEFINITION_DOC, P_DEFINITION, Visibility::Private),
    row<rule_grammar>("_rule_grammar", RULE_GRAMMAR_DOC, Visibility::Private),
};

// fast_trampoline<ENTRIES, I> ties each definition to its row by index, so the table's order is
// also the order of the definitions. The array holds N+1 definitions, the last being the
// terminator, and has static storage because each function made from it keeps a pointer to its
// definition.
std::array DEFS = method_defs_of<ENTRIES>();

}  // namespace

std::span<const Entry> entry_table() { return ENTRIES; }
// The terminator is dropped so that callers index defs and entries side by side; module
// initialisation makes one function per definition rather than reading a terminated list.
std::span<PyMethodDef> method_defs() { return std::span(DEFS).first(std::size(ENTRIES)); }

}  // namespace vorn::binding
