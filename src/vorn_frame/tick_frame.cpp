/*
 * Runs one game frame. Commands are read from JSON, put in a fixed order, and handed with the
 * frame's caps to epoch::run_tick under the frame clock; run_tick changes the working state and
 * appends the frame's event to the caller's string. The frame's random numbers come from a SHA-256
 * of the world id and frame number, so the same inputs give the same sequence. Reconciliation
 * reuses read_commands, read_frame_caps and tick_frame for each replayed frame.
 */
#include "tick_frame.hpp"

#include <algorithm>
#include <vector>

#include "messages.hpp"
#include "vorn_epoch/messages.hpp"
#include "vorn_epoch/tick_epoch.hpp"
#include "vorn_events/hmac.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_ruleset/limits.hpp"
#include "vorn_json/input.hpp"
#include "vorn_text/compare_ids.hpp"
#include "vorn_text/nfc.hpp"

namespace vorn::frame {

namespace {

using json::Value;
using json::field;
using json::string_field;

// The frame clock's settings for epoch::run_tick, given by position: its message prefix, its
// strings, a flag, and derive_frame_prng as its seed source.
constexpr epoch::Clock FRAME_CLOCK{msg::PREFIX,         "commands_processed", "FrameResolved", "frame_number",
                                   "frame",             "malformed_command",  true,            derive_frame_prng};

// Commands resolve by player (the id order), then by seq; each player's
// entity is looked up once.
std::vector<epoch::Submission> ordered_commands(std::span<const Command> commands, const Value* player_entities) {
  // Sorts pointers, leaving the caller's commands untouched, and stable_sort keeps input order
  // among commands with the same player and seq. Example: (b,1), (a,2), (a,1) resolve as (a,1),
  // (a,2), (b,1).
  std::vector<const Command*> order;
  order.reserve(commands.size());
  for (const Command& command : commands) order.push_back(&command);
  std::stable_sort(order.begin(), order.end(), [](const Command* a, const Command* b) {
    auto by_player = text::compare_ids(a->player, b->player);
    if (by_player != 0) return by_player < 0;
    return a->seq < b->seq;
  });
  std::vector<epoch::Submission> out;
  out.reserve(order.size());
  for (const Command* c : order) {
    // Each submission views the command's fields, so the commands must outlive the returned
    // vector.
    out.push_back({.who = c->player,
                   .actor = epoch::player_entity(player_entities, c->player),
                   .body = c->body,
                   .target = c->target});
  }
  return out;
}

}  // namespace

Result<math::Pcg32> derive_frame_prng(std::string_view world_id, std::int64_t frame_number) {
  VORN_CHECK(epoch::check_world_id(world_id, msg::PREFIX));
  std::string message;
  // Both fields are framed with their UTF-16 length, so a world id of "ab" adds "2:ab" after the
  // frame domain tag.
  events::append_field(message, FRAME_DOMAIN);
  events::append_field(message, world_id);
  auto bits = static_cast<std::uint64_t>(frame_number);
  // The frame number follows as 8 raw bytes, least significant first: frame 1 adds 01 00 00 00 00
  // 00 00 00.
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  // The digest seeds the generator, so the sequence depends only on the world id and the frame
  // number.
  return math::Pcg32::from_digest(events::sha256(message).data());
}

Result<std::vector<Command>> read_commands(const Value* commands) {
  std::vector<Command> out;
  // A missing or non-array commands value means no commands, not an error.
  if (commands == nullptr || !commands->is_array()) return out;
  out.reserve(commands->items().size());
  for (const Value& command : commands->items()) {
    std::optional<std::string_view> player = string_field(&command, "playerId");
    if (!player) return fail(msg::PREFIX, msg::COMMAND_WITHOUT_PLAYER);
    std::optional<std::int64_t> seq = json::as_i64(field(&command, "seq"));
    // seq must be an integer in [-MAX_SAFE_INTEGER, MAX_SAFE_INTEGER].
    if (!seq || *seq > MAX_SAFE_INTEGER || *seq < -MAX_SAFE_INTEGER) {
      return fail(msg::PREFIX, msg::COMMAND_WITHOUT_SEQ);
    }
    // A player id that is not NFC counts as the empty string: the event
    // records it, and it must have a canonical form.
    out.push_back({.seq = *seq,
                   .player = text::is_nfc(*player) ? *player : std::string_view(),
                   .body = &command,
                   .target = string_field(&command, "targetId")});
  }
  return out;
}

// Reads the per-player cap before the total cap, so the per-player message wins when both are bad.
Result<void> read_frame_caps(const Value& root, FrameRules& rules) {
  VORN_TRY(per_player_cap, epoch::read_bound(root, "maxCommandsPerPlayer", msg::PREFIX));
  rules.max_commands_per_player = per_player_cap;
  VORN_TRY(total_cap, epoch::read_bound(root, "maxCommands", msg::PREFIX));
  rules.max_commands = total_cap;
  return {};
}

Result<epoch::TickCounts> tick_frame(ruleset::WorkingState& world, const FrameRules& rules, std::int64_t frame_number,
                                     std::span<const Command> commands, epoch::DefinitionCache& definitions,
                                     std::string& event) {
  std::vector<epoch::Submission> ordered = ordered_commands(commands, rules.player_entities);
  // A cap left unset becomes UINT64_MAX, which no count can exceed, so the frame has no limit
  // there.
  epoch::TickLimits limits{.max_resolved = rules.max_commands.value_or(UINT64_MAX),
                           .max_per_player = rules.max_commands_per_player.value_or(UINT64_MAX)};
  return epoch::run_tick(FRAME_CLOCK, world, rules.world_id, frame_number, ordered, limits, definitions, event);
}

// Reads in a fixed order, and the first failure gives the message: worldId, frameNumber (0 through
// MAX_SAFE_INTEGER), commands, then the caps. ruleset and playerEntities are taken as they are.
Result<TickFrameInput> read_tick_frame_input(const Value& root) {
  TickFrameInput input;
  std::optional<std::string_view> world_id = string_field(&root, "worldId");
  if (!world_id) return fail(msg::PREFIX, epoch::msg::WORLD_ID_NOT_STRING);
  input.rules.world_id = *world_id;
  std::optional<std::int64_t> frame = json::as_i64(field(&root, "frameNumber"));
  if (!frame) return fail(msg::PREFIX, msg::FRAME_NUMBER_NOT_INTEGER);
  if (*frame < 0 || *frame > MAX_SAFE_INTEGER) return fail(msg::PREFIX, msg::FRAME_NUMBER_NOT_SAFE);
  input.frame_number = *frame;
  VORN_TRY(commands, read_commands(field(&root, "commands")));
  input.commands = std::move(commands);
  VORN_CHECK(read_frame_caps(root, input.rules));
  input.rules.ruleset = field(&root, "ruleset");
  input.rules.player_entities = field(&root, "playerEntities");
  return input;
}

Result<std::string> tick_frame_from_json(std::string_view input_text) {
  VORN_TRY(parsed, epoch::parse_input(input_text, TICK_FRAME_INPUT));
  VORN_TRY(input, read_tick_frame_input(parsed.root));
  Value state = epoch::starting_state(parsed.root, TICK_FRAME_INPUT);
  ruleset::WorkingState world(state, parsed.arena);
  epoch::DefinitionCache definitions(input.rules.ruleset);
  // The output is opened before the tick because tick_frame appends the event to it;
  // close_tick_output then adds the counts and the final state. On a failed tick the partial text
  // is not returned.
  std::string out = epoch::open_tick_output(input_text.size());
  VORN_TRY(counts, tick_frame(world, input.rules, input.frame_number, input.commands, definitions, out));
  epoch::close_tick_output(out, counts, &world.state());
  return out;
}

}  // namespace vorn::frame
