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
  VORN_CHECK(epoch::check_world_id(input.world_id, msg::PREFIX));
  ReconcileResult result;
  result.events = "[]";
  std::int64_t start = 1;
  if (std::optional<std::int64_t> frame = json::as_i64(field(&world.state(), "frame"))) {
    if (*frame == INT64_MAX) return result;
    start = *frame + 1;
  }
  Value no_commands = Value::array(world.arena(), {});
  TickFrameInput tick{.world_id = input.world_id,
                      .frame_number = 0,
                      .commands = nullptr,
                      .ruleset = input.ruleset,
                      .player_entities = input.player_entities,
                      .max_commands_per_player = input.max_commands_per_player,
                      .max_commands = input.max_commands};
  result.events.clear();
  result.events.push_back('[');
  for (std::int64_t f = start; f <= input.to_frame; ++f) {
    const Value* commands = field(input.commands_by_frame, decimal(f));
    tick.commands = commands != nullptr ? commands : &no_commands;
    tick.frame_number = f;
    if (f != start) result.events.push_back(',');
    VORN_CHECK(tick_frame(world, tick, definitions, result.events));
    ++result.frames_replayed;
  }
  result.events.push_back(']');
  return result;
}

Result<ReconcileInput> read_reconcile_input(const Value& root, const Value& state) {
  ReconcileInput input;
  std::optional<std::string_view> world_id = json::string_field(&root, "worldId");
  if (!world_id) return fail(msg::PREFIX, epoch::msg::WORLD_ID_NOT_STRING);
  input.world_id = *world_id;
  std::optional<std::int64_t> to_frame = json::as_i64(field(&root, "toFrame"));
  if (!to_frame) return fail(msg::PREFIX, msg::TO_FRAME_NOT_INTEGER);
  if (*to_frame < 0 || *to_frame > MAX_SAFE_INTEGER) return fail(msg::PREFIX, msg::TO_FRAME_NOT_SAFE);
  input.to_frame = *to_frame;
  std::optional<std::int64_t> from = json::as_i64(field(&state, "frame"));
  if (!state.is_object() || !from || *from < 0 || *from > MAX_SAFE_INTEGER) {
    return fail(msg::PREFIX, msg::CORRECTED_FRAME_NOT_SAFE);
  }
  if (input.to_frame < *from) return fail(msg::PREFIX, msg::TO_FRAME_BEFORE_CORRECTED);
  if (input.to_frame - *from > RECONCILE_WINDOW) return fail(msg::PREFIX, msg::WINDOW_TOO_LONG);
  // Every command list of the window is checked before the first replay.
  input.commands_by_frame = field(&root, "commandsByFrame");
  if (input.commands_by_frame != nullptr && input.commands_by_frame->is_object()) {
    for (std::int64_t f = *from + 1; f <= input.to_frame; ++f) {
      VORN_CHECK(validate_commands(input.commands_by_frame->find(decimal(f))));
    }
  }
  VORN_CHECK(read_frame_caps(root, input.max_commands_per_player, input.max_commands));
  input.ruleset = field(&root, "ruleset");
  input.player_entities = field(&root, "playerEntities");
  return input;
}

std::string write_reconcile_result(std::size_t input_size, const ReconcileResult& result, const Value* state) {
  return json::write_result(input_size,
                            {{"events", result.events}, {"framesReplayed", decimal(result.frames_replayed)}}, state);
}

Result<std::string> reconcile_frames_from_json(std::string_view input_text) {
  VORN_TRY(parsed, epoch::parse_input(input_text, RECONCILE_INPUT));
  Value state = epoch::starting_state(parsed.root, RECONCILE_INPUT);
  VORN_TRY(input, read_reconcile_input(parsed.root, state));
  ruleset::WorkingState world(state, parsed.arena);
  epoch::DefinitionCache definitions(input.ruleset);
  VORN_TRY(result, reconcile_frames(world, input, definitions));
  return write_reconcile_result(input_text.size(), result, &world.state());
}

}  // namespace vorn::frame
