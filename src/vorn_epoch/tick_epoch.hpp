#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "action_step.hpp"
#include "vorn_json/result.hpp"
#include "vorn_json/value.hpp"
#include "vorn_math/pcg32.hpp"
#include "vorn_ruleset/world.hpp"

namespace vorn::epoch {

inline constexpr std::string_view DEFAULT_ACTOR_TAG = "acts_offline";

struct TickEpochInput {
  std::optional<std::uint64_t> max_actions;  // absent: unlimited
  std::vector<std::string_view> actor_tags;  // empty: the default tag
  std::string_view world_id;
  const json::Value* proposals = nullptr;
  const json::Value* ruleset = nullptr;
  std::int64_t epoch_number = 0;
};

struct TickEpochCounts {
  std::uint64_t resolved = 0;
  std::uint64_t rejected = 0;
};

[[nodiscard]] Result<math::Pcg32> derive_epoch_prng(std::string_view world_id, std::int64_t epoch_number);
[[nodiscard]] Result<void> check_world_id(std::string_view world_id, std::string_view prefix);

// Resolves one epoch on the world in place (its state's "epoch" set last)
// and appends the epoch event's JSON text to `event`.
[[nodiscard]] Result<TickEpochCounts> tick_epoch(ruleset::World& world, const TickEpochInput& input,
                                                 DefinitionCache& definitions, std::string& event);

// Input readers shared with catch-up.
[[nodiscard]] std::vector<std::string_view> parse_actor_tags(const json::Value& input);
[[nodiscard]] Result<std::optional<std::uint64_t>> parse_max_actions(const json::Value& input);

// The whole operation: input text to output text.
[[nodiscard]] Result<std::string> tick_epoch_from_json(std::string_view input_text);

}  // namespace vorn::epoch
