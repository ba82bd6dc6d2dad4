/*
 * Holds the fixed text of every failure that session resume reports, plus one function for the
 * only message built from numbers. The groups follow the order in which read_resume_input, resume
 * and parse_record run their checks, so the first failing check decides which text a caller sees.
 */
#pragma once
// Every message of session resume, from its exact text.
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn_base/decimal.hpp"

namespace vorn::session::msg {

// Given to epoch::read_bound when maxActions is read.
inline constexpr std::string_view PREFIX = "world-session: ";

// The input.
inline constexpr std::string_view BAD_INPUT_JSON = "world-session: bad input json: ";
inline constexpr std::string_view MISSING_KEY = "world-session: missing key";
inline constexpr std::string_view MISSING_BUNDLE = "world-session: missing bundle";
inline constexpr std::string_view MISSING_CURRENT_EPOCH = "world-session: missing currentEpoch";
inline constexpr std::string_view CURRENT_EPOCH_NOT_SAFE = "world-session: currentEpoch must be a JS-safe integer";
inline constexpr std::string_view MISSING_MAX_CATCHUP = "world-session: missing maxCatchup";
inline constexpr std::string_view MAX_CATCHUP_NOT_SAFE =
    "world-session: maxCatchup must be a non-negative JS-safe integer";

// The bundle, in the order resume checks it.
inline constexpr std::string_view WORLD_MISMATCH =
    "world-session: bundle worldId does not match expectedWorldId (cross-world or cross-path bundle rejected)";
inline constexpr std::string_view MISSING_SNAPSHOT = "world-session: bundle missing snapshot";
inline constexpr std::string_view MISSING_STATE = "world-session: snapshot missing state";
inline constexpr std::string_view MISSING_STATE_HASH = "world-session: snapshot missing stateHash";
inline constexpr std::string_view TAIL_NOT_ARRAY = "world-session: chainTail must be an array";
inline constexpr std::string_view ENTITIES_NOT_OBJECT =
    "world-session: snapshot.state.entities must be an object (malformed WorldState rejected fail-closed)";
// Followed by the canonical form's error name for the state that could not be hashed.
inline constexpr std::string_view HASH_FAILED = "world-session: hash: ";
inline constexpr std::string_view CORRUPTED_SNAPSHOT = "world-session: corrupted snapshot (state hash mismatch)";
// Returned when the bundle's seal is absent or is not an object.
inline constexpr std::string_view NO_SEAL =
    "world-session: bundle carries no chain seal (pre-seal bundle format rejected; re-suspend with the current "
    "engine)";
// Also returned when the seal's count is not an unsigned integer, or its head or sig is not a
// string, so a malformed seal and a forged one read alike.
inline constexpr std::string_view BAD_SEAL = "world-session: chain seal signature invalid (forged seal or wrong key)";
inline constexpr std::string_view BAD_EVENT_INDEX = "world-session: snapshot.eventIndex must be a JS-safe integer >= 0";
inline constexpr std::string_view BAD_BINDING =
    "world-session: bundle binding invalid (worldId / eventIndex / tailGenesis rewritten, or cross-world splice - "
    "forge detected)";
// The seal's head is compared against the last tail record's sig, or against tailGenesis when the
// tail is empty.
inline constexpr std::string_view BAD_HEAD =
    "world-session: chain tail head does not match the seal (trailing records dropped or replaced - "
    "end-truncation detected)";
// For a seal count of 10, eventIndex 7 and a tail of 2 records, the text ends "(sealed count 10 !=
// eventIndex 7 + tail 2)".
inline std::string tail_length_mismatch(std::uint64_t sealed, std::uint64_t event_index, std::size_t tail) {
  return "world-session: chain tail length does not match the seal (sealed count " + decimal(sealed) +
         " != eventIndex " + decimal(event_index) + " + tail " + decimal(tail) + ")";
}
inline constexpr std::string_view TAIL_TAMPERED = "world-session: chain tamper detected in tail";
// Checked after the tail is replayed, against the epoch that the replay leaves in the state.
inline constexpr std::string_view TIME_TRAVEL = "world-session: time travel detected (currentEpoch < state.epoch)";

// A tail record (these carry no prefix).
inline constexpr std::string_view RECORD_WITHOUT_SEQ = "record missing seq";
// Returned by parse_record, one per required field, in the order it checks them.
inline constexpr std::string_view RECORD_WITHOUT_TYPE = "record missing type";
inline constexpr std::string_view RECORD_WITHOUT_PAYLOAD = "record missing payload";
inline constexpr std::string_view RECORD_WITHOUT_PREV_SIG = "record missing prevSig";
inline constexpr std::string_view RECORD_WITHOUT_SIG = "record missing sig";

}  // namespace vorn::session::msg
