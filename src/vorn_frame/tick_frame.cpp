#include "tick_frame.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "vorn_epoch/tick_epoch.hpp"
#include "vorn_events/hmac.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_json/sink.hpp"
#include "vorn_json/writer.hpp"
#include "vorn_ruleset/limits.hpp"
#include "vorn_ruleset/names.hpp"
#include "vorn_text/compare_ids.hpp"

namespace vorn::frame {

namespace {

using epoch::as_i64;
using epoch::write_rejected;
using json::Value;
using ruleset::field;
using ruleset::MAX_SAFE_INTEGER;
using ruleset::string_field;

constexpr std::string_view PREFIX = "world-frame: ";

}  // namespace

Result<math::Pcg32> derive_frame_prng(std::string_view world_id, std::int64_t frame_number) {
  VORN_CHECK(epoch::check_world_id(world_id, PREFIX));
  std::string message;
  events::append_field(message, FRAME_DOMAIN);
  events::append_field(message, world_id);
  auto bits = static_cast<std::uint64_t>(frame_number);
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  unsigned char digest[32];
  epoch::sha256(message, digest);
  return epoch::generator_from_digest(digest);
}

Result<void> validate_commands(const Value* commands) {
  if (commands == nullptr || !commands->is_array()) return {};
  for (const Value& command : commands->items()) {
    if (!string_field(&command, "playerId")) return fail(PREFIX, "every command needs a string playerId");
    std::optional<std::int64_t> seq = as_i64(field(&command, "seq"));
    if (!seq || *seq > MAX_SAFE_INTEGER || *seq < -MAX_SAFE_INTEGER) {
      return fail(PREFIX, "every command needs a JS-safe-integer seq");
    }
  }
  return {};
}

Result<std::optional<std::uint64_t>> parse_cap(const Value& input, std::string_view key) {
  const Value* given = field(&input, key);
  if (given == nullptr || given->is_null()) return std::optional<std::uint64_t>{};
  if (given->kind() == json::Kind::UInt && given->as_uint() <= static_cast<std::uint64_t>(MAX_SAFE_INTEGER)) {
    return std::optional<std::uint64_t>{given->as_uint()};
  }
  return fail(PREFIX, std::string(key) + " must be a non-negative JS-safe integer");
}

Result<TickFrameCounts> tick_frame(ruleset::World& world, const TickFrameInput& input,
                                   epoch::DefinitionCache& definitions, std::string& event) {
  std::uint64_t per_player_cap = input.max_commands_per_player.value_or(UINT64_MAX);
  std::uint64_t frame_cap = input.max_commands.value_or(UINT64_MAX);
  VORN_CHECK(epoch::check_world_id(input.world_id, PREFIX));
  std::optional<math::Pcg32> generator;  // derived when a command first resolves

  struct Ordered {
    std::string_view player;
    std::int64_t seq;
    const Value* command;
  };
  std::vector<Ordered> order;
  if (input.commands != nullptr && input.commands->is_array()) {
    for (const Value& command : input.commands->items()) {
      order.push_back({string_field(&command, "playerId").value_or(""), as_i64(field(&command, "seq")).value_or(0),
                       &command});
    }
  }
  std::stable_sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) {
    auto by_player = text::compare_ids(a.player, b.player);
    if (by_player != 0) return by_player < 0;
    return a.seq < b.seq;
  });

  TickFrameCounts counts;
  std::unordered_map<std::string_view, std::uint64_t> counted;
  json::Sink sink(event);
  sink.put(std::string_view("{\"commands_processed\":["));
  bool first = true;
  for (const Ordered& o : order) {
    if (counts.resolved >= frame_cap) break;
    if (!first) sink.put(',');
    first = false;
    const Value* command = o.command;
    std::optional<std::string_view> actor = string_field(input.player_entities, o.player);
    if (!actor || actor->empty()) {
      write_rejected(sink, "", "player_id", o.player, "unknown_player");
      ++counts.rejected;
      continue;
    }
    std::optional<std::string_view> action_id = string_field(command, "actionId");
    std::uint64_t& count = counted[o.player];
    if (count >= per_player_cap) {
      write_rejected(sink, action_id.value_or(""), "player_id", o.player, "rate_limited");
      ++counts.rejected;
      continue;
    }
    ++count;  // counted from here on, whatever happens next
    if (!action_id || action_id->empty()) {
      write_rejected(sink, "", "player_id", o.player, "malformed_command");
      ++counts.rejected;
      continue;
    }
    std::optional<std::string_view> target = string_field(command, "targetId");
    epoch::ActionKind kind{};
    epoch::Lookup lookup = definitions.find(*action_id, kind);
    if (lookup != epoch::Lookup::Valid) {
      write_rejected(sink, *action_id, "player_id", o.player,
                     lookup == epoch::Lookup::Unknown ? "unknown_action" : "invalid_action");
      ++counts.rejected;
      continue;
    }
    if (!generator) {
      VORN_TRY(derived, derive_frame_prng(input.world_id, input.frame_number));
      generator = derived;
    }
    std::optional<epoch::Resolution> resolution = epoch::resolve_action(world, kind, *actor, target, *generator);
    if (!resolution) {
      write_rejected(sink, *action_id, "player_id", o.player, "eval_error");
      ++counts.rejected;
      continue;
    }
    sink.put(std::string_view("{\"action_id\":"));
    json::put_quoted(*action_id, sink);
    sink.put(std::string_view(",\"actor_id\":"));
    json::put_quoted(*actor, sink);
    sink.put(std::string_view(",\"degree\":"));
    json::put_quoted(resolution->degree, sink);
    sink.put(std::string_view(",\"mutations_applied\":"));
    epoch::write_applied(resolution->applied, sink);
    sink.put(std::string_view(",\"player_id\":"));
    json::put_quoted(o.player, sink);
    sink.put('}');
    ++counts.resolved;
  }
  sink.put(std::string_view("],\"event_type\":\"FrameResolved\",\"frame_number\":"));
  json::put_integer(input.frame_number, sink);
  sink.put(std::string_view(",\"pcg_steps_consumed\":"));
  json::put_integer(generator ? generator->steps() : std::uint64_t{0}, sink);
  sink.put('}');

  Value& state = world.state();
  if (!state.is_object()) state = Value::object(world.arena());
  state.set(world.arena(), "frame", Value::integer(input.frame_number));
  return counts;
}

Result<std::string> tick_frame_from_json(std::string_view input_text) {
  auto parsed = json::parse(input_text, json::Strings::Borrowed);
  if (!parsed) return fail(PREFIX, "bad input json: " + parsed.error());
  const Value& root = parsed->root;
  TickFrameInput input;
  std::optional<std::string_view> world_id = string_field(&root, "worldId");
  if (!world_id) return fail(PREFIX, "worldId must be a string");
  input.world_id = *world_id;
  std::optional<std::int64_t> frame = as_i64(field(&root, "frameNumber"));
  if (!frame) return fail(PREFIX, "frameNumber must be an integer");
  if (*frame < 0 || *frame > MAX_SAFE_INTEGER) {
    return fail(PREFIX, "frameNumber must be a non-negative JS-safe integer");
  }
  input.frame_number = *frame;
  input.commands = field(&root, "commands");
  VORN_CHECK(validate_commands(input.commands));
  VORN_TRY(per_player, parse_cap(root, "maxCommandsPerPlayer"));
  input.max_commands_per_player = per_player;
  VORN_TRY(total, parse_cap(root, "maxCommands"));
  input.max_commands = total;
  input.ruleset = field(&root, "ruleset");
  input.player_entities = field(&root, "playerEntities");

  Value state = Value::null();
  if (const Value* given = field(&root, "state")) state = *given;
  ruleset::World world(state, parsed->arena);
  epoch::DefinitionCache definitions(input.ruleset);
  std::string out = epoch::open_tick_output(input_text.size());
  VORN_TRY(counts, tick_frame(world, input, definitions, out));
  epoch::close_tick_output(out, counts.rejected, counts.resolved, world.state());
  return out;
}

}  // namespace vorn::frame
