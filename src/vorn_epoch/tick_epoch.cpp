#include "tick_epoch.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "vorn_json/reader.hpp"
#include "vorn_json/sink.hpp"
#include "vorn_json/writer.hpp"
#include "vorn_ruleset/limits.hpp"
#include "vorn_ruleset/names.hpp"
#include "vorn_text/compare_ids.hpp"
#include "vorn_text/nfc.hpp"

namespace vorn::epoch {

namespace {

using json::Value;
using ruleset::field;
using ruleset::string_field;

constexpr std::string_view PREFIX = "world-epoch: ";

// Finds `key` among `members` (in key byte order) at or after position
// `from`, and moves `from` to where the key is or would be. Proposals come in
// the same order as the entities, so each is found by a short gallop forward
// from the one before, reading the entities in order, instead of a hashed
// search that lands anywhere in a large world.
const json::Member* find_ascending(std::span<const json::Member> members, std::size_t& from, std::string_view key) {
  std::size_t n = members.size();
  std::size_t lo = from;  // every member before `lo` has a smaller key
  std::size_t hi = from;
  for (std::size_t step = 1; hi < n && members[hi].key < key; step *= 2) {
    lo = hi + 1;
    hi = std::min(n, hi + step);
  }
  auto it = std::lower_bound(members.begin() + static_cast<std::ptrdiff_t>(lo),
                             members.begin() + static_cast<std::ptrdiff_t>(hi), key,
                             [](const json::Member& m, std::string_view k) { return m.key < k; });
  from = static_cast<std::size_t>(it - members.begin());
  return it != members.end() && it->key == key ? &*it : nullptr;
}

bool carries_actor_tag(const Value& entity, const std::vector<std::string_view>& tags) {
  const Value* list = field(&entity, "tags");
  if (list == nullptr || !list->is_array()) return false;
  for (const Value& t : list->items()) {
    if (t.is_string() && std::find(tags.begin(), tags.end(), t.as_string()) != tags.end()) return true;
  }
  return false;
}

}  // namespace

Result<void> check_world_id(std::string_view world_id, std::string_view prefix) {
  if (!world_id.empty() && !text::is_nfc(world_id)) {
    return std::unexpected(std::string(prefix) + "non-NFC world_id (normalize to NFC first)");
  }
  return {};
}

Result<math::Pcg32> derive_epoch_prng(std::string_view world_id, std::int64_t epoch_number) {
  VORN_CHECK(check_world_id(world_id, PREFIX));
  std::string message(world_id);
  auto bits = static_cast<std::uint64_t>(epoch_number);
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  unsigned char digest[32];
  sha256(message, digest);
  return generator_from_digest(digest);
}

Result<TickEpochCounts> tick_epoch(ruleset::World& world, const TickEpochInput& input, DefinitionCache& definitions,
                                   std::string& event) {
  std::vector<std::string_view> tags = input.actor_tags;
  if (tags.empty()) tags.push_back(DEFAULT_ACTOR_TAG);
  std::uint64_t max_actions = input.max_actions.value_or(UINT64_MAX);
  // The generator is derived only when an action first draws: its step count
  // is all an epoch without resolutions shows of it.
  VORN_CHECK(check_world_id(input.world_id, PREFIX));
  std::optional<math::Pcg32> generator;

  // Actors without a proposal object are skipped silently, so only the
  // proposals need looking at: the tick costs what was proposed, not the
  // size of the world.
  struct Actor {
    std::string_view id;
    const Value* proposal;
    std::optional<std::string_view> target;  // read once: fetched ahead, then used
  };
  std::vector<Actor> actors;
  const Value* entities = field(&world.state(), "entities");
  if (entities != nullptr && entities->is_object() && input.proposals != nullptr && input.proposals->is_object()) {
    std::span<const json::Member> all = entities->members();
    std::size_t from = 0;
    for (const json::Member& p : input.proposals->members()) {
      if (!p.value.is_object()) continue;
      const json::Member* entity = find_ascending(all, from, p.key);
      if (entity != nullptr && entity->value.is_object() && carries_actor_tag(entity->value, tags)) {
        actors.push_back({entity->key, &p.value, string_field(&p.value, "targetId")});
      }
    }
  }
  // Ids that are not numbers keep their byte order, in which they came.
  auto by_id = [](const Actor& a, const Actor& b) { return text::compare_ids(a.id, b.id) < 0; };
  if (!std::is_sorted(actors.begin(), actors.end(), by_id)) std::stable_sort(actors.begin(), actors.end(), by_id);

  TickEpochCounts counts;
  json::Sink sink(event);
  sink.put(std::string_view("{\"actions_processed\":["));
  bool first = true;
  // A large world does not fit in the cache, and each action would wait on
  // memory for its actor and its target in turn: fetch those of the next few
  // actions ahead, in stages, while this one runs.
  auto fetch_ahead = [&](std::size_t i) {
    const Value* all = field(&world.state(), "entities");
    if (all == nullptr) return;
    for (int stage = 0; stage < 3; ++stage) {
      std::size_t k = i + 3 - static_cast<std::size_t>(stage);
      if (k >= actors.size()) continue;
      all->prefetch_find(actors[k].id, stage);
      if (actors[k].target) all->prefetch_find(*actors[k].target, stage);
    }
  };
  for (std::size_t i = 0; i < actors.size(); ++i) {
    const auto& [actor, proposal, target] = actors[i];
    if (counts.resolved >= max_actions) break;
    fetch_ahead(i);
    if (!first) sink.put(',');
    first = false;
    std::optional<std::string_view> action_id = string_field(proposal, "actionId");
    if (!action_id || action_id->empty()) {
      write_rejected(sink, "", "actor_id", actor, "malformed_proposal");
      ++counts.rejected;
      continue;
    }
    ActionKind kind{};
    Lookup lookup = definitions.find(*action_id, kind);
    if (lookup != Lookup::Valid) {
      write_rejected(sink, *action_id, "actor_id", actor,
                     lookup == Lookup::Unknown ? "unknown_action" : "invalid_action");
      ++counts.rejected;
      continue;
    }
    if (!generator) {
      VORN_TRY(derived, derive_epoch_prng(input.world_id, input.epoch_number));
      generator = derived;
    }
    std::optional<Resolution> resolution = resolve_action(world, kind, actor, target, *generator);
    if (!resolution) {
      write_rejected(sink, *action_id, "actor_id", actor, "eval_error");
      ++counts.rejected;
      continue;
    }
    sink.put(std::string_view("{\"action_id\":"));
    json::put_quoted(*action_id, sink);
    sink.put(std::string_view(",\"actor_id\":"));
    json::put_quoted(actor, sink);
    sink.put(std::string_view(",\"degree\":"));
    json::put_quoted(resolution->degree, sink);
    sink.put(std::string_view(",\"mutations_applied\":"));
    write_applied(resolution->applied, sink);
    sink.put('}');
    ++counts.resolved;
  }
  sink.put(std::string_view("],\"epoch_number\":"));
  json::put_integer(input.epoch_number, sink);
  sink.put(std::string_view(",\"event_type\":\"EpochResolved\",\"pcg_steps_consumed\":"));
  json::put_integer(generator ? generator->steps() : std::uint64_t{0}, sink);
  sink.put('}');

  Value& state = world.state();
  if (!state.is_object()) state = Value::object(world.arena());
  state.set(world.arena(), "epoch", Value::integer(input.epoch_number));
  return counts;
}

std::vector<std::string_view> parse_actor_tags(const Value& input) {
  std::vector<std::string_view> tags;
  const Value* list = field(&input, "actorTags");
  if (list != nullptr && list->is_array()) {
    for (const Value& t : list->items()) {
      if (t.is_string()) tags.push_back(t.as_string());
    }
  }
  return tags;
}

Result<std::optional<std::uint64_t>> parse_max_actions(const Value& input) {
  const Value* given = field(&input, "maxActions");
  if (given == nullptr || given->is_null()) return std::optional<std::uint64_t>{};
  if (given->kind() == json::Kind::UInt && given->as_uint() <= static_cast<std::uint64_t>(ruleset::MAX_SAFE_INTEGER)) {
    return std::optional<std::uint64_t>{given->as_uint()};
  }
  return fail(PREFIX, "maxActions must be a non-negative JS-safe integer");
}

Result<std::string> tick_epoch_from_json(std::string_view input_text) {
  auto parsed = json::parse(input_text, json::Strings::Borrowed);
  if (!parsed) return fail(PREFIX, "bad tick input json: " + parsed.error());
  const Value& root = parsed->root;
  TickEpochInput input;
  std::optional<std::string_view> world_id = string_field(&root, "worldId");
  if (!world_id) return fail(PREFIX, "worldId must be a string");
  input.world_id = *world_id;
  std::optional<std::int64_t> epoch = as_i64(field(&root, "epochNumber"));
  if (!epoch) return fail(PREFIX, "epochNumber must be an integer");
  if (*epoch > ruleset::MAX_SAFE_INTEGER || *epoch < -ruleset::MAX_SAFE_INTEGER) {
    return fail(PREFIX, "epoch_number must be a JS-safe integer");
  }
  input.epoch_number = *epoch;
  VORN_TRY(max_actions, parse_max_actions(root));
  input.max_actions = max_actions;
  input.proposals = field(&root, "proposals");
  input.ruleset = field(&root, "ruleset");
  input.actor_tags = parse_actor_tags(root);

  Value state = Value::null();
  if (const Value* given = field(&root, "state")) state = *given;
  ruleset::World world(state, parsed->arena);
  DefinitionCache definitions(input.ruleset);
  std::string out = open_tick_output(input_text.size());
  VORN_TRY(counts, tick_epoch(world, input, definitions, out));
  close_tick_output(out, counts.rejected, counts.resolved, world.state());
  return out;
}

}  // namespace vorn::epoch
