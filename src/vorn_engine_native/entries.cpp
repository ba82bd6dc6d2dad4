#include "entries.hpp"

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

PyObject* version(PyObject*, std::span<Arg>) { return new_text(VERSION); }

PyObject* band_from_distance_ft(PyObject*, std::span<Arg> a) {
  return new_text(combat::band_from_distance_ft(a[0].i64));
}

PyObject* band_within(PyObject*, std::span<Arg> a) {
  return PyBool_FromLong(combat::band_within(a[0].text, a[1].text));
}

PyObject* roll_die(PyObject*, std::span<Arg> a) {
  return PyLong_FromUnsignedLong(Pcg32::seeded(a[0].u64).roll_die(static_cast<std::uint32_t>(a[1].u64)));
}

PyObject* roll_dice(PyObject*, std::span<Arg> a) {
  return PyLong_FromUnsignedLongLong(
      math::roll_dice(a[0].u64, static_cast<std::uint32_t>(a[1].u64), static_cast<std::uint32_t>(a[2].u64)));
}

PyObject* pcg32_next(PyObject*, std::span<Arg> a) {
  return PyLong_FromUnsignedLong(Pcg32::output(Pcg32::seeded(a[0].u64).state()));
}

PyObject* floor_div(PyObject*, std::span<Arg> a) {
  auto q = math::floor_div(a[0].i64, a[1].i64);
  if (!q) return raise_value_error(q.error());
  return PyLong_FromLongLong(*q);
}

PyObject* initiative_order_ids(PyObject*, std::span<Arg> a) {
  std::vector<std::int64_t> ids = combat::initiative_order_ids(a[0].entries);
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* id = PyLong_FromLongLong(ids[i]);
    if (id == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), id);
  }
  return list;
}

// --- signing and hashing ---------------------------------------------------

PyObject* hmac_sha256_hex(PyObject*, std::span<Arg> a) {
  return new_text(events::hmac_sha256_hex(a[0].text, a[1].text));
}

PyObject* sign_record(PyObject*, std::span<Arg> a) {
  return text_result(events::sign_record_from_json(a[0].text, a[1].u64, a[2].text, a[3].text, a[4].text));
}

PyObject* world_state_hash(PyObject*, std::span<Arg> a) {
  return text_result(snapshot::world_state_hash_from_json(a[0].text, a[1].text));
}

PyObject* global_region_hash(PyObject*, std::span<Arg> a) {
  return text_result(snapshot::global_region_hash_from_json(a[0].text, a[1].text));
}

// --- actions and worlds ----------------------------------------------------

PyObject* evaluate_action(PyObject*, std::span<Arg> a) {
  return large_text_result(
      ruleset::evaluate_action_from_json(a[0].text, a[1].text, a[2].text, optional_text(a[3]), a[4].u64));
}

PyObject* apply_triggered_mutations(PyObject*, std::span<Arg> a) {
  return large_text_result(
      ruleset::apply_triggered_mutations_from_json(a[0].text, a[1].text, a[2].text, optional_text(a[3]), a[4].u64));
}

template <Result<std::string> (*Operation)(std::string_view)>
PyObject* text_entry(PyObject*, std::span<Arg> a) {
  return large_text_result(Operation(a[0].text));
}

// --- the table -------------------------------------------------------------

constexpr Param SEED{"seed", ArgKind::U64};
constexpr Param P_FEET[] = {{"feet", ArgKind::I64}};
constexpr Param P_BAND_WITHIN[] = {{"band", ArgKind::Text}, {"max_band", ArgKind::Text}};
constexpr Param P_ROLL_DIE[] = {SEED, {"sides", ArgKind::U32}};
constexpr Param P_ROLL_DICE[] = {SEED, {"count", ArgKind::U32}, {"sides", ArgKind::U32}};
constexpr Param P_PCG32_NEXT[] = {SEED};
constexpr Param P_FLOOR_DIV[] = {{"a", ArgKind::I64}, {"b", ArgKind::I64}};
constexpr Param P_INITIATIVE[] = {{"entries", ArgKind::Entries}};
constexpr Param P_HMAC[] = {{"key", ArgKind::Bytes}, {"message", ArgKind::Text}};
constexpr Param P_SIGN_RECORD[] = {{"key", ArgKind::Bytes},
                                   {"seq", ArgKind::U64},
                                   {"type_", ArgKind::Text},
                                   {"payload_json", ArgKind::Text},
                                   {"prev_sig", ArgKind::Text}};
constexpr Param P_STATE_HASH[] = {{"key", ArgKind::Text}, {"state_json", ArgKind::Text}};
constexpr Param P_REGION_HASH[] = {{"key", ArgKind::Text}, {"regions_json", ArgKind::Text}};
constexpr Param P_EVALUATE_ACTION[] = {{"state_json", ArgKind::Text},
                                       {"check_json", ArgKind::Text},
                                       {"actor", ArgKind::Text},
                                       {"target", ArgKind::OptionalText, Default::PyNone},
                                       {"seed", ArgKind::U64, Default::Zero}};
constexpr Param P_INPUT[] = {{"input_json", ArgKind::Text}};
constexpr Param P_APPLY_TRIGGERED[] = {{"state_json", ArgKind::Text},
                                       {"mutations_json", ArgKind::Text},
                                       {"actor", ArgKind::Text},
                                       {"target", ArgKind::OptionalText, Default::PyNone},
                                       {"seed", ArgKind::U64, Default::Zero}};

const Entry ENTRIES[] = {
    {"version", "version()\n--\n\n", {}, version},
    {"band_from_distance_ft", "band_from_distance_ft(feet)\n--\n\n", P_FEET, band_from_distance_ft},
    {"band_within", "band_within(band, max_band)\n--\n\n", P_BAND_WITHIN, band_within},
    {"roll_die", "roll_die(seed, sides)\n--\n\n", P_ROLL_DIE, roll_die},
    {"roll_dice", "roll_dice(seed, count, sides)\n--\n\n", P_ROLL_DICE, roll_dice},
    {"pcg32_next", "pcg32_next(seed)\n--\n\n", P_PCG32_NEXT, pcg32_next},
    {"floor_div", "floor_div(a, b)\n--\n\n", P_FLOOR_DIV, floor_div},
    {"initiative_order_ids",
     "initiative_order_ids(entries)\n--\n\n"
     "Order initiative entries and return their ids. Each entry is a\n"
     "(id, total, modifier, d20) tuple. Same tiebreak as the core: total DESC,\n"
     "modifier DESC, d20 DESC, id ASC (string compare - see the engine's note on the\n"
     "id tiebreak; numeric ids round-trip through to_string/parse here).",
     P_INITIATIVE, initiative_order_ids},
    {"hmac_sha256_hex", "hmac_sha256_hex(key, message)\n--\n\n", P_HMAC, hmac_sha256_hex},
    {"sign_record",
     "sign_record(key, seq, type_, payload_json, prev_sig)\n--\n\n"
     "Sign one event record. `payload_json` is a JSON string (e.g. json.dumps(...));\n"
     "raises ValueError if it is not valid JSON or carries a non-canonicalizable\n"
     "value (e.g. a fractional number - banned from signed event data).",
     P_SIGN_RECORD, sign_record},
    {"world_state_hash",
     "world_state_hash(key, state_json)\n--\n\n"
     "HMAC-SHA-256 of the canonical world state (byte-identical to TS/Python worldStateHash).",
     P_STATE_HASH, world_state_hash},
    {"global_region_hash",
     "global_region_hash(key, regions_json)\n--\n\n"
     "The global region hash (interest-management Merkle root). `regions_json` is\n"
     "{ regionId: regionState, ... }. Byte-identical to TS globalRegionHash.",
     P_REGION_HASH, global_region_hash},
    {"evaluate_action",
     "evaluate_action(state_json, check_json, actor, target=None, seed=0)\n--\n\n"
     "Resolve a check action (roll vs DC -> degree -> mutations). Returns\n"
     "{state, degree, roll, natural, dc, delta} as a JSON string.",
     P_EVALUATE_ACTION, evaluate_action},
    {"apply_triggered_mutations",
     "apply_triggered_mutations(state_json, mutations_json, actor, target=None, seed=0)\n--\n\n"
     "Apply a flat mutation list (the trigger path). Returns the new state as a JSON string.",
     P_APPLY_TRIGGERED, apply_triggered_mutations},
    {"tick_epoch",
     "tick_epoch(input_json)\n--\n\n"
     "Resolve one offline epoch. Input JSON: {worldId, state, epochNumber, proposals,\n"
     "ruleset, actorTags?, maxActions?}. Returns {state, event, resolved, rejected}.",
     P_INPUT, text_entry<epoch::tick_epoch_from_json>},
    {"catch_up_epochs",
     "catch_up_epochs(input_json)\n--\n\n"
     "Replay offline epochs up to currentEpoch, bounded by maxCatchup (excess voided).\n"
     "Input JSON: {worldId, state, currentEpoch, maxCatchup, ruleset, proposalsByEpoch?,\n"
     "actorTags?, maxActions?}. Returns {state, events, epochsResolved, epochsVoided}.",
     P_INPUT, text_entry<epoch::catch_up_epochs_from_json>},
    {"resume_session",
     "resume_session(input_json)\n--\n\n"
     "Reconstruct + verify + fast-forward a world from a bundle (Phase 4, fail-closed).\n"
     "Input JSON: {key, bundle, currentEpoch, maxCatchup, ruleset, proposalsByEpoch?,\n"
     "actorTags?, maxActions?}. Returns {worldId, state, newEvents, epochsResolved,\n"
     "epochsVoided}. Raises ValueError on a corrupted snapshot, tampered tail, or time-travel.",
     P_INPUT, text_entry<session::resume_from_json>},
    {"tick_frame",
     "tick_frame(input_json)\n--\n\n"
     "Resolve one server frame (real-time multiplayer). Input JSON: {worldId, state,\n"
     "frameNumber, commands, ruleset, playerEntities, maxCommandsPerPlayer?,\n"
     "maxCommands?}. Returns {state, event, resolved, rejected}.",
     P_INPUT, text_entry<frame::tick_frame_from_json>},
    {"reconcile_frames",
     "reconcile_frames(input_json)\n--\n\n"
     "Client-side rollback reconciliation. Input JSON: {worldId, correctedState,\n"
     "commandsByFrame, toFrame, ruleset, playerEntities, maxCommandsPerPlayer?,\n"
     "maxCommands?}. Returns {state, events, framesReplayed}.",
     P_INPUT, text_entry<frame::reconcile_frames_from_json>},
};

constexpr std::size_t ENTRY_COUNT = std::size(ENTRIES);

template <std::size_t I>
PyObject* trampoline(PyObject* module, PyObject* args, PyObject* kwargs) {
  return call_entry(ENTRIES[I], module, args, kwargs);
}

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I)> make_defs(std::index_sequence<I...>) {
  return {PyMethodDef{ENTRIES[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline<I>)),
                      METH_VARARGS | METH_KEYWORDS, ENTRIES[I].doc}...};
}

std::array<PyMethodDef, ENTRY_COUNT> DEFS = make_defs(std::make_index_sequence<ENTRY_COUNT>{});

}  // namespace

std::span<const Entry> entry_table() { return ENTRIES; }
std::span<PyMethodDef> method_defs() { return DEFS; }

}  // namespace vorn::binding
