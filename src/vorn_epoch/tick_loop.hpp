#pragma once
// The one resolution loop of both clocks: an epoch resolves one proposal per
// acting entity, a frame the commands of players; everything else (reason
// codes, limits, the generator drawn on first use, the event) is shared.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "action_step.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_json/value.hpp"
#include "vorn_math/pcg32.hpp"
#include "vorn_ruleset/working_state.hpp"

namespace vorn::epoch {

// What tells the clocks apart.
struct Clock {
  std::string_view prefix;           // of the clock's messages
  std::string_view processed_key;    // the event's list of entries
  std::string_view event_type;
  std::string_view number_key;       // the event's epoch or frame number
  std::string_view state_key;        // the state member the number is filed under
  std::string_view malformed;        // the reason for a missing or empty actionId
  bool by_player;                    // entries name a player, whose entity acts
  Result<math::Pcg32> (*derive)(std::string_view world_id, std::int64_t number);
};

// One proposal or command, in resolution order. Its ids are read once,
// before the loop: they are fetched ahead, then used.
struct Submission {
  std::string_view who;                    // the acting entity, or the player
  std::optional<std::string_view> actor;   // the acting entity; none for an unknown player
  const json::Value* body;                 // the proposal or command object
  std::optional<std::string_view> target;
};

struct TickLimits {
  std::uint64_t max_resolved = UINT64_MAX;
  std::uint64_t max_per_player = UINT64_MAX;
};

// The entity a player acts through, from playerEntities (player id ->
// entity id): none when it is missing, empty, or an id that could not be
// recorded (see the tick's rules on recordable ids).
[[nodiscard]] std::optional<std::string_view> player_entity(const json::Value* player_entities,
                                                            std::string_view player);

struct TickCounts {
  std::uint64_t resolved = 0;
  std::uint64_t rejected = 0;
};

[[nodiscard]] Result<void> check_world_id(std::string_view world_id, std::string_view prefix);

// How a clock entry's input text is read: its layer's prefix, the words
// before a reader error, and the member holding the state it starts from.
struct InputText {
  std::string_view prefix;
  std::string_view bad_json;
  std::string_view state_member;
};

// The input, parsed for the call (its strings borrowed from `text`, and
// its containers' text kept: the entry writes back the state it read).
[[nodiscard]] Result<json::Document> parse_input(std::string_view text, const InputText& kind);
// The same for a resident world, whose input is only read: members the
// world already holds are stepped over (see json::parse_knowing).
[[nodiscard]] Result<json::Document> parse_input_knowing(std::string_view text, const InputText& kind,
                                                         std::span<const json::KnownMember> known);
// The state the input starts from: its state member, or null when absent.
[[nodiscard]] json::Value starting_state(const json::Value& root, const InputText& kind);

// Resolves the submissions on the world in place, appends the event's JSON
// text to `event`, and files `number` under the clock's state key last.
[[nodiscard]] Result<TickCounts> run_tick(const Clock& clock, ruleset::WorkingState& world, std::string_view world_id,
                                          std::int64_t number, std::span<const Submission> submissions,
                                          const TickLimits& limits, DefinitionCache& definitions, std::string& event);

// A tick's result text: {"event", "rejected", "resolved", "state"}. The tick
// writes its event straight after the opening this returns, so the event is
// neither copied nor regrown; the closing adds the counts and the world (a
// null state leaves it out, for a resident world).
[[nodiscard]] std::string open_tick_output(std::size_t input_size);
void close_tick_output(std::string& out, const TickCounts& counts, const json::Value* state);

}  // namespace vorn::epoch
