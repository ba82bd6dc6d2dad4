#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "action_step.hpp"
#include "messages.hpp"
#include "tick_loop.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"
#include "vorn_math/pcg32.hpp"
#include "vorn_ruleset/working_state.hpp"

namespace vorn::epoch {

inline constexpr std::string_view DEFAULT_ACTOR_TAG = "acts_offline";

// What every epoch of a call shares: the members a tick, a catch-up and a
// resume all carry. Views into the input document.
struct EpochRules {
  std::string_view world_id;
  const json::Value* ruleset = nullptr;
  std::vector<std::string_view> actor_tags;  // empty: the default tag
  std::optional<std::uint64_t> max_actions;  // absent: unlimited
};

// The members of a tick input other than "state".
struct TickEpochInput {
  EpochRules rules;
  std::int64_t epoch_number = 0;
  const json::Value* proposals = nullptr;
};

inline constexpr InputText TICK_EPOCH_INPUT{msg::PREFIX, msg::BAD_TICK_JSON, "state"};

[[nodiscard]] Result<math::Pcg32> derive_epoch_prng(std::string_view world_id, std::int64_t epoch_number);

// Resolves one epoch on the world in place (its state's "epoch" set last)
// and appends the epoch event's JSON text to `event`.
[[nodiscard]] Result<TickCounts> tick_epoch(ruleset::WorkingState& world, const EpochRules& rules,
                                            std::int64_t epoch_number, const json::Value* proposals,
                                            DefinitionCache& definitions, std::string& event);

// Reads and checks the input's members other than "state", in their fixed
// order (which error comes first depends on it).
[[nodiscard]] Result<TickEpochInput> read_tick_epoch_input(const json::Value& root);

// Input readers shared with catch-up and resume.
[[nodiscard]] std::vector<std::string_view> read_actor_tags(const json::Value& input);
// An optional count bound: absent or null is none; otherwise a non-negative
// JS-safe integer, or "<prefix><key> must be a non-negative JS-safe integer".
[[nodiscard]] Result<std::optional<std::uint64_t>> read_bound(const json::Value& input, std::string_view key,
                                                              std::string_view prefix);

// The whole operation: input text to output text.
[[nodiscard]] Result<std::string> tick_epoch_from_json(std::string_view input_text);

}  // namespace vorn::epoch
