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

constexpr epoch::Clock FRAME_CLOCK{msg::PREFIX,         "commands_processed", "FrameResolved", "frame_number",
                                   "frame",             "malformed_command",  true,            derive_frame_prng};

// A player id that is not NFC counts as the empty string, as a missing one
// does: the entry records it, and it must have a canonical form.
std::string_view player_of(const Value& command) {
  std::optional<std::string_view> player = string_field(&command, "playerId");
  return player && text::is_nfc(*player) ? *player : std::string_view();
}

// Commands resolve by player (the id order), then by seq.
std::vector<epoch::Submission> ordered_commands(const Value* commands) {
  struct Ordered {
    std::int64_t seq;
    epoch::Submission submission;
  };
  std::vector<Ordered> order;
  if (commands != nullptr && commands->is_array()) {
    for (const Value& command : commands->items()) {
      order.push_back({json::as_i64(field(&command, "seq")).value_or(0),
                       {player_of(command), &command,
                        string_field(&command, "targetId")}});
    }
  }
  std::stable_sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) {
    auto by_player = text::compare_ids(a.submission.who, b.submission.who);
    if (by_player != 0) return by_player < 0;
    return a.seq < b.seq;
  });
  std::vector<epoch::Submission> out;
  out.reserve(order.size());
  for (const Ordered& o : order) out.push_back(o.submission);
  return out;
}

}  // namespace

Result<math::Pcg32> derive_frame_prng(std::string_view world_id, std::int64_t frame_number) {
  VORN_CHECK(epoch::check_world_id(world_id, msg::PREFIX));
  std::string message;
  events::append_field(message, FRAME_DOMAIN);
  events::append_field(message, world_id);
  auto bits = static_cast<std::uint64_t>(frame_number);
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return math::Pcg32::from_digest(events::sha256(message).data());
}

Result<void> validate_commands(const Value* commands) {
  if (commands == nullptr || !commands->is_array()) return {};
  for (const Value& command : commands->items()) {
    if (!string_field(&command, "playerId")) return fail(msg::PREFIX, msg::COMMAND_WITHOUT_PLAYER);
    std::optional<std::int64_t> seq = json::as_i64(field(&command, "seq"));
    if (!seq || *seq > MAX_SAFE_INTEGER || *seq < -MAX_SAFE_INTEGER) {
      return fail(msg::PREFIX, msg::COMMAND_WITHOUT_SEQ);
    }
  }
  return {};
}

Result<void> read_frame_caps(const Value& root, std::optional<std::uint64_t>& per_player,
                             std::optional<std::uint64_t>& total) {
  VORN_TRY(per_player_cap, epoch::read_bound(root, "maxCommandsPerPlayer", msg::PREFIX));
  per_player = per_player_cap;
  VORN_TRY(total_cap, epoch::read_bound(root, "maxCommands", msg::PREFIX));
  total = total_cap;
  return {};
}

Result<epoch::TickCounts> tick_frame(ruleset::WorkingState& world, const TickFrameInput& input,
                                     epoch::DefinitionCache& definitions, std::string& event) {
  std::vector<epoch::Submission> commands = ordered_commands(input.commands);
  epoch::TickLimits limits{.max_resolved = input.max_commands.value_or(UINT64_MAX),
                           .max_per_player = input.max_commands_per_player.value_or(UINT64_MAX),
                           .player_entities = input.player_entities};
  return epoch::run_tick(FRAME_CLOCK, world, input.world_id, input.frame_number, commands, limits, definitions,
                         event);
}

Result<TickFrameInput> read_tick_frame_input(const Value& root) {
  TickFrameInput input;
  std::optional<std::string_view> world_id = string_field(&root, "worldId");
  if (!world_id) return fail(msg::PREFIX, epoch::msg::WORLD_ID_NOT_STRING);
  input.world_id = *world_id;
  std::optional<std::int64_t> frame = json::as_i64(field(&root, "frameNumber"));
  if (!frame) return fail(msg::PREFIX, msg::FRAME_NUMBER_NOT_INTEGER);
  if (*frame < 0 || *frame > MAX_SAFE_INTEGER) return fail(msg::PREFIX, msg::FRAME_NUMBER_NOT_SAFE);
  input.frame_number = *frame;
  input.commands = field(&root, "commands");
  VORN_CHECK(validate_commands(input.commands));
  VORN_CHECK(read_frame_caps(root, input.max_commands_per_player, input.max_commands));
  input.ruleset = field(&root, "ruleset");
  input.player_entities = field(&root, "playerEntities");
  return input;
}

Result<std::string> tick_frame_from_json(std::string_view input_text) {
  VORN_TRY(parsed, epoch::parse_input(input_text, TICK_FRAME_INPUT));
  VORN_TRY(input, read_tick_frame_input(parsed.root));
  Value state = epoch::starting_state(parsed.root, TICK_FRAME_INPUT);
  ruleset::WorkingState world(state, parsed.arena);
  epoch::DefinitionCache definitions(input.ruleset);
  std::string out = epoch::open_tick_output(input_text.size());
  VORN_TRY(counts, tick_frame(world, input, definitions, out));
  epoch::close_tick_output(out, counts, &world.state());
  return out;
}

}  // namespace vorn::frame
