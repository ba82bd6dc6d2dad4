/*
 * Text pieces for the frame clock's error messages. PREFIX starts every message the frame code
 * fails with, and each other constant supplies the part after it, as in fail(msg::PREFIX,
 * msg::TO_FRAME_NOT_SAFE).
 */
#pragma once
// Every message of the frame clock, from its exact text (the texts both
// clocks share are in the epoch clock's catalogue).
#include <string_view>

namespace vorn::frame::msg {

inline constexpr std::string_view PREFIX = "world-frame: ";

inline constexpr std::string_view BAD_INPUT_JSON = "bad input json: ";
inline constexpr std::string_view BAD_RECONCILE_JSON = "bad reconcile input json: ";
inline constexpr std::string_view FRAME_NUMBER_NOT_INTEGER = "frameNumber must be an integer";
// JS-safe is the range the readers check: 0 through MAX_SAFE_INTEGER for frame numbers.
inline constexpr std::string_view FRAME_NUMBER_NOT_SAFE = "frameNumber must be a non-negative JS-safe integer";
inline constexpr std::string_view COMMAND_WITHOUT_PLAYER = "every command needs a string playerId";
// Unlike frame numbers, a seq may be negative, down to -MAX_SAFE_INTEGER.
inline constexpr std::string_view COMMAND_WITHOUT_SEQ = "every command needs a JS-safe-integer seq";
inline constexpr std::string_view TO_FRAME_NOT_INTEGER = "toFrame must be an integer";
inline constexpr std::string_view TO_FRAME_NOT_SAFE = "toFrame must be a non-negative JS-safe integer";
inline constexpr std::string_view CORRECTED_FRAME_NOT_SAFE =
    "correctedState.frame must be a non-negative JS-safe integer";
inline constexpr std::string_view TO_FRAME_BEFORE_CORRECTED = "toFrame must be >= correctedState.frame";
// The bound is RECONCILE_WINDOW frames between correctedState.frame and toFrame.
inline constexpr std::string_view WINDOW_TOO_LONG = "reconcile window exceeds the bound";

}  // namespace vorn::frame::msg
