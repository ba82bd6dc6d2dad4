#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "messages.hpp"
#include "vorn_base/result.hpp"
#include "vorn_epoch/action_step.hpp"
#include "vorn_epoch/tick_loop.hpp"
#include "tick_frame.hpp"
#include "vorn_json/value.hpp"
#include "vorn_ruleset/working_state.hpp"

namespace vorn::frame {

// Frames one reconciliation may replay.
inline constexpr std::int64_t RECONCILE_WINDOW = 4096;

// The members of a reconcile input other than "correctedState". Views into
// the input document.
struct ReconcileInput {
  FrameRules rules;
  std::int64_t to_frame = 0;
  // The commands of each frame the window replays, from the one after the
  // corrected state's frame up to to_frame.
  std::vector<std::vector<Command>> window;
};

struct ReconcileResult {
  std::string events;  // JSON array of the replayed frames' events
  std::int64_t frames_replayed = 0;
};

inline constexpr epoch::InputText RECONCILE_INPUT{msg::PREFIX, msg::BAD_RECONCILE_JSON, "correctedState"};

// Replays the window's frames on the world's corrected state, in place,
// with one working state for all of them.
[[nodiscard]] Result<ReconcileResult> reconcile_frames(ruleset::WorkingState& world, const ReconcileInput& input,
                                                       epoch::DefinitionCache& definitions);

// Reads and checks the input's members other than "correctedState" (passed
// as `state`, whose "frame" starts the window), in their fixed order.
[[nodiscard]] Result<ReconcileInput> read_reconcile_input(const json::Value& root, const json::Value& state);

// The result text: {"events", "framesReplayed", "state"} ("state" left out
// when null).
[[nodiscard]] std::string write_reconcile_result(std::size_t input_size, const ReconcileResult& result,
                                                 const json::Value* state);

[[nodiscard]] Result<std::string> reconcile_frames_from_json(std::string_view input_text);

}  // namespace vorn::frame
