#include "reconcile.hpp"

#include <charconv>

#include "tick_frame.hpp"
#include "vorn_epoch/tick_epoch.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_ruleset/limits.hpp"
#include "vorn_ruleset/names.hpp"

namespace vorn::frame {

namespace {

using epoch::as_i64;
using epoch::decimal;
using json::Value;
using ruleset::field;
using ruleset::MAX_SAFE_INTEGER;

constexpr std::string_view PREFIX = "world-frame: ";

}  // namespace

Result<ReconcileResult> reconcile_frames(ruleset::World& world, const ReconcileInput& input) {
  VORN_CHECK(epoch::check_world_id(input.world_id, PREFIX));
  ReconcileResult result;
  result.events = "[]";
  std::int64_t start = 1;
  if (std::optional<std::int64_t> frame = as_i64(field(&world.state(), "frame"))) {
    if (*frame == INT64_MAX) return result;
    start = *frame + 1;
  }
  epoch::DefinitionCache definitions(input.ruleset);
  Value no_commands = Value::array(world.arena(), {});
  TickFrameInput tick{input.world_id, 0, nullptr, input.ruleset, input.player_entities,
                      input.max_commands_per_player, input.max_commands};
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

Result<std::string> reconcile_frames_from_json(std::string_view input_text) {
  auto parsed = json::parse(input_text, json::Strings::Borrowed);
  if (!parsed) return fail(PREFIX, "bad reconcile input json: " + parsed.error());
  const Value& root = parsed->root;
  ReconcileInput input;
  std::optional<std::string_view> world_id = ruleset::string_field(&root, "worldId");
  if (!world_id) return fail(PREFIX, "worldId must be a string");
  input.world_id = *world_id;
  std::optional<std::int64_t> to_frame = as_i64(field(&root, "toFrame"));
  if (!to_frame) return fail(PREFIX, "toFrame must be an integer");
  if (*to_frame < 0 || *to_frame > MAX_SAFE_INTEGER) {
    return fail(PREFIX, "toFrame must be a non-negative JS-safe integer");
  }
  input.to_frame = *to_frame;
  Value state = Value::null();
  if (const Value* given = field(&root, "correctedState")) state = *given;
  std::optional<std::int64_t> from = as_i64(field(&state, "frame"));
  if (!state.is_object() || !from || *from < 0 || *from > MAX_SAFE_INTEGER) {
    return fail(PREFIX, "correctedState.frame must be a non-negative JS-safe integer");
  }
  if (input.to_frame < *from) return fail(PREFIX, "toFrame must be >= correctedState.frame");
  if (input.to_frame - *from > RECONCILE_WINDOW) return fail(PREFIX, "reconcile window exceeds the bound");
  // Every command list of the window is checked before the first replay.
  input.commands_by_frame = field(&root, "commandsByFrame");
  if (input.commands_by_frame != nullptr && input.commands_by_frame->is_object()) {
    for (std::int64_t f = *from + 1; f <= input.to_frame; ++f) {
      VORN_CHECK(validate_commands(input.commands_by_frame->find(decimal(f))));
    }
  }
  VORN_TRY(per_player, parse_cap(root, "maxCommandsPerPlayer"));
  input.max_commands_per_player = per_player;
  VORN_TRY(total, parse_cap(root, "maxCommands"));
  input.max_commands = total;
  input.ruleset = field(&root, "ruleset");
  input.player_entities = field(&root, "playerEntities");

  ruleset::World world(state, parsed->arena);
  VORN_TRY(result, reconcile_frames(world, input));

  return epoch::write_result(input_text.size(),
                             {{"events", result.events}, {"framesReplayed", epoch::decimal(result.frames_replayed)}},
                             world.state());
}

}  // namespace vorn::frame
