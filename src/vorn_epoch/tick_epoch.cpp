/*
 * Resolves one epoch of a world. The acting entities are picked from the epoch's proposals,
 * ordered by id, and handed to the shared tick loop with the epoch clock's keys and texts. The
 * loop derives the epoch's generator from the world id and epoch number when an action first
 * draws. The readers check the tick input's members in a fixed order, and read_actor_tags and
 * read_bound are shared with catch-up. tick_epoch_from_json wires the whole path: parse, read,
 * build a working state on the parsed arena, write the event straight into the output, then close
 * it with the counts and final state.
 */
#include "tick_epoch.hpp"

#include <algorithm>
#include <span>

#include "messages.hpp"
#include "vorn_events/hmac.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_ruleset/limits.hpp"
#include "vorn_json/input.hpp"
#include "vorn_text/bytes.hpp"
#include "vorn_text/compare_ids.hpp"

namespace vorn::epoch {

namespace {

using json::Value;
using json::field;
using json::string_field;

// Epoch ticks name submitters actor_id (by_player is false) and reject a bad proposal as
// malformed_proposal.
constexpr Clock EPOCH_CLOCK{msg::PREFIX,        "actions_processed", "EpochResolved", "epoch_number", "epoch",
                            "malformed_proposal", false,             derive_epoch_prng};

// Finds `key` among `members` (in key byte order) at or after position
// `from`, and moves `from` to where the key is or would be. Proposals come in
// the same order as the entities, so each is found by a short gallop forward
// from the one before, reading the entities in order, instead of a hashed
// search that lands anywhere in a large world.
const json::Member* find_ascending(std::span<const json::Member> members, std::size_t& from, std::string_view key) {
  std::size_t n = members.size();
  std::size_t lo = from;  // every member before `lo` has a smaller key
  std::size_t hi = from;
  // Gallop: probes land at from, from+1, from+3, from+7 and so on until a key not less than `key`
  // or the end is reached. lo moves past every smaller probe, so the answer lies in [lo, hi].
  // Example: from 0 with the key at index 5 probes 0, 1, 3 and 7, then searches [4, 7).
  for (std::size_t step = 1; hi < n && text::bytes_less(members[hi].key, key); step *= 2) {
    lo = hi + 1;
    hi = std::min(n, hi + step);
  }
  auto it = std::lower_bound(members.begin() + static_cast<std::ptrdiff_t>(lo),
                             members.begin() + static_cast<std::ptrdiff_t>(hi), key,
                             [](const json::Member& m, std::string_view k) { return text::bytes_less(m.key, k); });
  // `from` is left at the key's slot even on a miss. The next, larger key therefore searches only
  // beyond it, which is why proposals must be read in ascending key order.
  from = static_cast<std::size_t>(it - members.begin());
  // lower_bound gives the first member not less than key, so equality must still be checked.
  return it != members.end() && it->key == key ? &*it : nullptr;
}

// An entity acts only if its "tags" array holds one of the accepted tags as a string; other
// elements are ignored.
bool carries_actor_tag(const Value& entity, const std::vector<std::string_view>& tags) {
  const Value* list = field(&entity, "tags");
  if (list == nullptr || !list->is_array()) return false;
  for (const Value& t : list->items()) {
    if (t.is_string() && std::find(tags.begin(), tags.end(), t.as_string()) != tags.end()) return true;
  }
  return false;
}

// Actors without a proposal object are skipped silently, so only the
// proposals need looking at: the tick costs what was proposed, not the size
// of the world. Ids that are not numbers keep their byte order.
std::vector<Submission> acting_proposals(ruleset::WorkingState& world, const std::vector<std::string_view>& actor_tags,
                                         const Value* proposals) {
  // Copied so the default tag can be added without touching the caller's rules. With no actorTags,
  // only entities tagged acts_offline act.
  std::vector<std::string_view> tags = actor_tags;
  if (tags.empty()) tags.push_back(DEFAULT_ACTOR_TAG);
  std::vector<Submission> actors;
  const Value* entities = field(&world.state(), "entities");
  if (entities != nullptr && entities->is_object() && proposals != nullptr && proposals->is_object()) {
    std::span<const json::Member> all = entities->members();
    std::size_t from = 0;
    for (const json::Member& p : proposals->members()) {
      // A proposal that is not an object is dropped with no rejection recorded.
      if (!p.value.is_object()) continue;
      const json::Member* entity = find_ascending(all, from, p.key);
      if (entity != nullptr && entity->value.is_object() && carries_actor_tag(entity->value, tags)) {
        // who and actor are the same entity key, since an epoch proposal is keyed by its entity.
        // The views point into the state, not the proposals.
        actors.push_back({.who = entity->key,
                          .actor = entity->key,
                          .body = &p.value,
                          .target = string_field(&p.value, "targetId")});
      }
    }
  }
  // The gallop yields byte order, which may differ from compare_ids order. The sort runs only when
  // they differ, and it keeps proposal order among ids that compare_ids ranks equal.
  auto by_id = [](const Submission& a, const Submission& b) { return text::compare_ids(a.who, b.who) < 0; };
  if (!std::is_sorted(actors.begin(), actors.end(), by_id)) std::stable_sort(actors.begin(), actors.end(), by_id);
  return actors;
}

}  // namespace

Result<math::Pcg32> derive_epoch_prng(std::string_view world_id, std::int64_t epoch_number) {
  VORN_CHECK(check_world_id(world_id, msg::PREFIX));
  std::string message(world_id);
  // The seed message is the world id's bytes followed by the epoch number's two's-complement bits
  // as eight little-endian bytes, so epoch 1 appends 01 and seven zero bytes. Its SHA-256 digest
  // seeds the generator.
  auto bits = static_cast<std::uint64_t>(epoch_number);
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return math::Pcg32::from_digest(events::sha256(message).data());
}

Result<TickCounts> tick_epoch(ruleset::WorkingState& world, const EpochRules& rules, std::int64_t epoch_number,
                              const Value* proposals, DefinitionCache& definitions, std::string& event) {
  std::vector<Submission> actors = acting_proposals(world, rules.actor_tags, proposals);
  // UINT64_MAX turns the per-player cap off, since each entity has at most one proposal per epoch.
  // A missing maxActions leaves the resolved count unlimited.
  TickLimits limits{.max_resolved = rules.max_actions.value_or(UINT64_MAX), .max_per_player = UINT64_MAX};
  return run_tick(EPOCH_CLOCK, world, rules.world_id, epoch_number, actors, limits, definitions, event);
}

std::vector<std::string_view> read_actor_tags(const Value& input) {
  std::vector<std::string_view> tags;
  const Value* list = field(&input, "actorTags");
  // A non-array actorTags or non-string elements are ignored rather than rejected, so a bad list
  // falls back to the default tag.
  if (list != nullptr && list->is_array()) {
    for (const Value& t : list->items()) {
      if (t.is_string()) tags.push_back(t.as_string());
    }
  }
  return tags;
}

Result<std::optional<std::uint64_t>> read_bound(const Value& input, std::string_view key, std::string_view prefix) {
  const Value* given = field(&input, key);
  if (given == nullptr || given->is_null()) return std::optional<std::uint64_t>{};
  // Only a value the parser kept as an unsigned integer passes, and only up to MAX_SAFE_INTEGER.
  // Anything else, a string for instance, fails with the bound message.
  if (given->kind() == json::Kind::UInt && given->as_uint() <= static_cast<std::uint64_t>(MAX_SAFE_INTEGER)) {
    return std::optional<std::uint64_t>{given->as_uint()};
  }
  return fail(prefix, msg::bound_not_safe(key));
}

Result<TickEpochInput> read_tick_epoch_input(const Value& root) {
  TickEpochInput input;
  std::optional<std::string_view> world_id = string_field(&root, "worldId");
  if (!world_id) return fail(msg::PREFIX, msg::WORLD_ID_NOT_STRING);
  input.rules.world_id = *world_id;
  std::optional<std::int64_t> epoch = json::as_i64(field(&root, "epochNumber"));
  if (!epoch) return fail(msg::PREFIX, msg::EPOCH_NUMBER_NOT_INTEGER);
  // Both ends, plus and minus MAX_SAFE_INTEGER, are themselves allowed.
  if (*epoch > MAX_SAFE_INTEGER || *epoch < -MAX_SAFE_INTEGER) {
    return fail(msg::PREFIX, msg::EPOCH_NUMBER_NOT_SAFE);
  }
  input.epoch_number = *epoch;
  VORN_TRY(max_actions, read_bound(root, "maxActions", msg::PREFIX));
  input.rules.max_actions = max_actions;
  // Proposals and ruleset are not type-checked, so these members never fail the read.
  input.proposals = field(&root, "proposals");
  input.rules.ruleset = field(&root, "ruleset");
  input.rules.actor_tags = read_actor_tags(root);
  return input;
}

Result<std::string> tick_epoch_from_json(std::string_view input_text) {
  VORN_TRY(parsed, parse_input(input_text, TICK_EPOCH_INPUT));
  VORN_TRY(input, read_tick_epoch_input(parsed.root));
  // Unlike catch-up, the state is taken after the other members, since nothing in the tick input
  // checks it.
  Value state = starting_state(parsed.root, TICK_EPOCH_INPUT);
  ruleset::WorkingState world(state, parsed.arena);
  DefinitionCache definitions(input.rules.ruleset);
  // The event is written straight after the opening {"event": text, so the tick's output is never
  // copied.
  std::string out = open_tick_output(input_text.size());
  VORN_TRY(counts, tick_epoch(world, input.rules, input.epoch_number, input.proposals, definitions, out));
  // Appends the rejected and resolved counts and the final state after the event, closing the
  // object.
  close_tick_output(out, counts, &world.state());
  return out;
}

}  // namespace vorn::epoch
