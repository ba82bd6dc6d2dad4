#pragma once
// Every message of the epoch clock, from its exact text. The tick texts that
// the frame clock shares are written here once and take either prefix.
#include <string>
#include <string_view>

namespace vorn::epoch::msg {

inline constexpr std::string_view PREFIX = "world-epoch: ";

// Shared by both clocks.
inline constexpr std::string_view WORLD_ID_NOT_STRING = "worldId must be a string";
inline constexpr std::string_view NON_NFC_WORLD_ID = "non-NFC world_id (normalize to NFC first)";
inline std::string bound_not_safe(std::string_view key) { return std::string(key) + " must be a non-negative JS-safe integer"; }

// The epoch tick and catch-up.
inline constexpr std::string_view BAD_TICK_JSON = "bad tick input json: ";
inline constexpr std::string_view BAD_CATCHUP_JSON = "bad catchup input json: ";
inline constexpr std::string_view EPOCH_NUMBER_NOT_INTEGER = "epochNumber must be an integer";
inline constexpr std::string_view EPOCH_NUMBER_NOT_SAFE = "epoch_number must be a JS-safe integer";
inline constexpr std::string_view CURRENT_EPOCH_NOT_INTEGER = "currentEpoch must be an integer";
inline constexpr std::string_view CURRENT_EPOCH_NOT_SAFE = "currentEpoch must be a JS-safe integer";
inline constexpr std::string_view MAX_CATCHUP_NOT_INTEGER = "maxCatchup must be an integer";
inline constexpr std::string_view MAX_CATCHUP_NOT_SAFE = "maxCatchup must be a non-negative JS-safe integer";
inline constexpr std::string_view STATE_EPOCH_NOT_SAFE = "state.epoch must be a JS-safe integer";

}  // namespace vorn::epoch::msg
