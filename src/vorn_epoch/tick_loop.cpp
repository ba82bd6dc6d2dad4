#include "tick_loop.hpp"

#include <algorithm>
#include <unordered_map>

#include "messages.hpp"
#include "vorn_base/decimal.hpp"
#include "vorn_json/buffers.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_json/result_text.hpp"
#include "vorn_json/sink.hpp"
#include "vorn_json/input.hpp"
#include "vorn_text/keyed_hash.hpp"
#include "vorn_text/nfc.hpp"

namespace vorn::epoch {

namespace {

using json::Value;
using json::string_field;

// {"action_id", "actor_id" or "player_id", "reason"}, keys in byte order.
void write_rejected(json::Sink& sink, const Clock& clock, std::string_view action_id, std::string_view who,
                    std::string_view reason) {
  sink.put(std::string_view("{\"action_id\":"));
  json::put_quoted(action_id, sink);
  sink.put(clock.by_player ? std::string_view(",\"player_id\":") : std::string_view(",\"actor_id\":"));
  json::put_quoted(who, sink);
  sink.put(std::string_view(",\"reason\":"));
  json::put_quoted(reason, sink);
  sink.put('}');
}

void write_resolved(json::Sink& sink, const Clock& clock, std::string_view action_id, std::string_view actor,
                    const Resolution& resolution, std::string_view player) {
  sink.put(std::string_view("{\"action_id\":"));
  json::put_quoted(action_id, sink);
  sink.put(std::string_view(",\"actor_id\":"));
  json::put_quoted(actor, sink);
  sink.put(std::string_view(",\"degree\":"));
  json::put_quoted(resolution.degree, sink);
  sink.put(std::string_view(",\"mutations_applied\":"));
  ruleset::write_applied(resolution.applied, sink);
  if (clock.by_player) {
    sink.put(std::string_view(",\"player_id\":"));
    json::put_quoted(player, sink);
  }
  sink.put('}');
}

// Whatever a tick records must have a canonical form, or the event could not
// be signed nor the state hashed, and the world's chain would stop. Players
// choose action and target ids: an action id that is not NFC is recorded as
// the empty string (so it is malformed), a target id that is not NFC or is
// the one forbidden key makes the submission malformed, and an entity id of
// that kind in playerEntities counts as a missing one.
std::optional<std::string_view> recordable_action_id(std::optional<std::string_view> action_id) {
  if (action_id && !text::is_nfc(*action_id)) return std::string_view();
  return action_id;
}

bool signable_entity_id(std::string_view id) { return id != "__proto__" && text::is_nfc(id); }

bool signable_target(std::optional<std::string_view> target) { return !target || signable_entity_id(*target); }

// A large world does not fit in the cache, and each action would wait on
// memory for its actor and its target in turn: their lookups are started a
// few submissions ahead, in stages (each stage reads what the one before
// fetched), while earlier ones run.
constexpr std::size_t LOOKAHEAD = 3;

void fetch(const ruleset::WorkingState& world, const Submission& s, int stage) {
  if (s.actor) world.prefetch_entity(*s.actor, stage);
  if (s.target) world.prefetch_entity(*s.target, stage);
}

// The first submissions have nothing running before them: start all their
// lookups together, a stage at a time, so that their misses overlap.
void fetch_first(const ruleset::WorkingState& world, std::span<const Submission> submissions) {
  std::size_t n = std::min(submissions.size(), LOOKAHEAD);
  for (int stage = 0; stage < 3; ++stage) {
    for (std::size_t k = 0; k < n; ++k) fetch(world, submissions[k], stage);
  }
}

void fetch_ahead(const ruleset::WorkingState& world, std::span<const Submission> submissions, std::size_t i) {
  for (int stage = 0; stage < 3; ++stage) {
    std::size_t k = i + LOOKAHEAD - static_cast<std::size_t>(stage);
    if (k >= LOOKAHEAD && k < submissions.size()) {  // the first ones are under way already
      fetch(world, submissions[k], stage);
    }
  }
}

// The event's members after its list, keys in byte order.
void close_event(json::Sink& sink, const Clock& clock, std::int64_t number, std::uint64_t steps) {
  auto put_number = [&] {
    json::put_quoted(clock.number_key, sink);
    sink.put(':');
    json::put_integer(number, sink);
  };
  auto put_type = [&] {
    sink.put(std::string_view("\"event_type\":"));
    json::put_quoted(clock.event_type, sink);
  };
  sink.put(std::string_view("],"));
  if (clock.number_key < std::string_view("event_type")) {
    put_number();
    sink.put(',');
    put_type();
  } else {
    put_type();
    sink.put(',');
    put_number();
  }
  sink.put(std::string_view(",\"pcg_steps_consumed\":"));
  json::put_integer(steps, sink);
  sink.put('}');
}

// A reader's error, in the words of the clock entry that read.
Result<json::Document> as_input(Result<json::Document> parsed, const InputText& kind) {
  if (!parsed) return fail(kind.prefix, std::string(kind.bad_json) + parsed.error());
  return parsed;
}

}  // namespace

Result<json::Document> parse_input(std::string_view text, const InputText& kind) {
  return as_input(json::parse(text, json::Strings::BorrowedWithText), kind);
}

Result<json::Document> parse_input_knowing(std::string_view text, const InputText& kind,
                                           std::span<const json::KnownMember> known) {
  return as_input(json::parse_knowing(text, known), kind);
}

Value starting_state(const Value& root, const InputText& kind) {
  const Value* given = json::field(&root, kind.state_member);
  return given != nullptr ? *given : Value::null();
}

std::optional<std::string_view> player_entity(const Value* player_entities, std::string_view player) {
  std::optional<std::string_view> entity = string_field(player_entities, player);
  if (!entity || entity->empty() || !signable_entity_id(*entity)) return std::nullopt;
  return entity;
}

Result<void> check_world_id(std::string_view world_id, std::string_view prefix) {
  if (!world_id.empty() && !text::is_nfc(world_id)) {
    return fail(prefix, msg::NON_NFC_WORLD_ID);
  }
  return {};
}

Result<TickCounts> run_tick(const Clock& clock, ruleset::WorkingState& world, std::string_view world_id,
                            std::int64_t number,
                            std::span<const Submission> submissions, const TickLimits& limits,
                            DefinitionCache& definitions, std::string& event) {
  VORN_CHECK(check_world_id(world_id, clock.prefix));
  // The generator is derived only when an action first draws: its step count
  // is all a tick without resolutions shows of it.
  std::optional<math::Pcg32> generator;
  std::unordered_map<std::string_view, std::uint64_t, text::TextHash> per_player;
  const bool capped_per_player = limits.max_per_player != UINT64_MAX;

  TickCounts counts;
  json::Sink sink(event);
  sink.put('{');
  json::put_quoted(clock.processed_key, sink);
  sink.put(std::string_view(":["));
  auto reject = [&](std::string_view action_id, std::string_view who, std::string_view reason) {
    write_rejected(sink, clock, action_id, who, reason);
    ++counts.rejected;
  };
  fetch_first(world, submissions);
  for (std::size_t i = 0; i < submissions.size(); ++i) {
    const Submission& s = submissions[i];
    if (counts.resolved >= limits.max_resolved) break;
    fetch_ahead(world, submissions, i);
    if (i != 0) sink.put(',');
    if (!s.actor) {
      reject("", s.who, "unknown_player");
      continue;
    }
    std::string_view actor = *s.actor;
    std::optional<std::string_view> action_id = recordable_action_id(string_field(s.body, "actionId"));
    if (capped_per_player) {
      std::uint64_t& count = per_player[s.who];
      if (count >= limits.max_per_player) {
        reject(action_id.value_or(""), s.who, "rate_limited");
        continue;
      }
      ++count;  // counted from here on, whatever happens next
    }
    if (!action_id || action_id->empty() || !signable_target(s.target)) {
      reject("", s.who, clock.malformed);
      continue;
    }
    const CompiledAction* action = nullptr;
    Lookup lookup = definitions.find(*action_id, action);
    if (lookup != Lookup::Valid) {
      reject(*action_id, s.who, lookup == Lookup::Unknown ? "unknown_action" : "invalid_action");
      continue;
    }
    if (!generator) {
      VORN_TRY(derived, clock.derive(world_id, number));
      generator = derived;
    }
    std::optional<Resolution> resolution = resolve_action(world, *action, actor, s.target, *generator);
    if (!resolution) {
      reject(*action_id, s.who, "eval_error");
      continue;
    }
    write_resolved(sink, clock, *action_id, actor, *resolution, s.who);
    ++counts.resolved;
  }
  close_event(sink, clock, number, generator ? generator->steps() : std::uint64_t{0});

  Value& state = world.state();
  if (!state.is_object()) state = Value::object(world.arena());
  state.set(world.arena(), clock.state_key, Value::integer(number));
  return counts;
}

std::string open_tick_output(std::size_t input_size) {
  // Room not written is never touched, so a generous reserve costs nothing.
  std::string out = json::text_buffer(2 * input_size + 4096);
  out += "{\"event\":";
  return out;
}

void close_tick_output(std::string& out, const TickCounts& counts, const Value* state) {
  out.push_back(',');
  json::append_result_tail(out, {{"rejected", decimal(counts.rejected)},
                                 {"resolved", decimal(counts.resolved)}},
                           state);
}

}  // namespace vorn::epoch
