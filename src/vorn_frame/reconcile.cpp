/*
 * Replays a span of frames onto a corrected world state. The input is parsed and its
 * correctedState becomes a working state. Every frame's command list is read and checked before
 * tick_frame runs each frame in turn on that one state. The frames' events are joined into one
 * JSON array, and the result text carries them with the frame count and the final state.
 */
#include "reconcile.hpp"

#include "messages.hpp"
#include "tick_frame.hpp"
#include "vorn_base/decimal.hpp"
#include "vorn_epoch/messages.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_json/result_text.hpp"
#include "vorn_ruleset/limits.hpp"
#include "vorn_json/input.hpp"

namespace vorn::frame {

namespace {

using json::Value;
using json::field;

}  // namespace

Result<ReconcileResult> reconcile_frames(ruleset::WorkingState& world, const ReconcileInput& input,
                                         epoch::DefinitionCache& definitions) {
  VORN_CHECK(epoch::check_world_id(input.rules.world_id, msg::PREFIX));
  ReconcileResult result;
  result.events.push_back('[');
  // The window holds one list per frame after the corrected frame, so first is that frame plus
  // one. Corrected frame 10 and toFrame 13 give three lists, for frames 11, 12 and 13. An empty
  // window makes first toFrame + 1, the loop does nothing, and events is "[]".
  std::int64_t first = input.to_frame - static_cast<std::int64_t>(input.window.size()) + 1;
  for (std::size_t k = 0; k < input.window.size(); ++k) {
    if (k != 0) result.events.push_back(',');
    // tick_frame appends this frame's event straight to result.events, after the comma.
    VORN_CHECK(tick_frame(world, input.rules, first + static_cast<std::int64_t>(k), input.window[k], definitions,
                          result.events));
    ++result.frames_replayed;
  }
  result.events.push_back(']');
  return result;
}

Result<ReconcileInput> read_reconcile_input(const Value& root, const Value& state) {
  ReconcileInput input;
  std::optional<std::string_view> world_id = json::string_field(&root, "worldId");
  if (!world_id) return fail(msg::PREFIX, epoch::msg::WORLD_ID_NOT_STRING);
  input.rules.world_id = *world_id;
  std::optional<std::int64_t> to_frame = json::as_i64(field(&root, "toFrame"));
  if (!to_frame) return fail(msg::PREFIX, msg::TO_FRAME_NOT_INTEGER);
  if (*to_frame < 0 || *to_frame > MAX_SAFE_INTEGER) return fail(msg::PREFIX, msg::TO_FRAME_NOT_SAFE);
  input.to_frame = *to_frame;
  std::optional<std::int64_t> from = json::as_i64(field(&state, "frame"));
  // A state that is not an object gets the same message as a bad frame.
  if (!state.is_object() || !from || *from < 0 || *from > MAX_SAFE_INTEGER) {
    return fail(msg::PREFIX, msg::CORRECTED_FRAME_NOT_SAFE);
  }
  if (input.to_frame < *from) return fail(msg::PREFIX, msg::TO_FRAME_BEFORE_CORRECTED);
  // Example: from 0, toFrame 4096 passes and toFrame 4097 fails. With the check above, this keeps
  // the reserve below between 0 and RECONCILE_WINDOW.
  if (input.to_frame - *from > RECONCILE_WINDOW) return fail(msg::PREFIX, msg::WINDOW_TOO_LONG);
  // Every command list of the window is read and checked before the first
  // replay.
  const Value* by_frame = field(&root, "commandsByFrame");
  input.window.reserve(static_cast<std::size_t>(input.to_frame - *from));
  for (std::int64_t f = *from + 1; f <= input.to_frame; ++f) {
    // Looks up each frame by its decimal text, such as "11"; read_commands treats a null or
    // non-array value as a frame with no commands.
    VORN_TRY(commands, read_commands(field(by_frame, decimal(f))));
    input.window.push_back(std::move(commands));
  }
  VORN_CHECK(read_frame_caps(root, input.rules));
  input.rules.ruleset = field(&root, "ruleset");
  input.rules.player_entities = field(&root, "playerEntities");
  return input;
}

std::string write_reconcile_result(std::size_t input_size, const ReconcileResult& result, const Value* state) {
  return json::write_result(input_size,
                            {{"events", result.events}, {"framesReplayed", decimal(result.frames_replayed)}}, state);
}

Result<std::string> reconcile_frames_from_json(std::string_view input_text) {
  VORN_TRY(parsed, epoch::parse_input(input_text, RECONCILE_INPUT));
  // The state is taken before the other members are read, since read_reconcile_input needs its
  // frame to bound the window.
  Value state = epoch::starting_state(parsed.root, RECONCILE_INPUT);
  VORN_TRY(input, read_reconcile_input(parsed.root, state));
  ruleset::WorkingState world(state, parsed.arena);
  epoch::DefinitionCache definitions(input.rules.ruleset);
  VORN_TRY(result, reconcile_frames(world, input, definitions));
  // The state written is the one left after every replayed frame.
  return write_reconcile_result(input_text.size(), result, &world.state());
}

}  // namespace vorn::frame
