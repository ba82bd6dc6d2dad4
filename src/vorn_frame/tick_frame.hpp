#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_epoch/action_step.hpp"
#include "vorn_json/result.hpp"
#include "vorn_json/value.hpp"
#include "vorn_math/pcg32.hpp"
#include "vorn_ruleset/world.hpp"

namespace vorn::frame {

inline constexpr std::string_view FRAME_DOMAIN = "vorn.frame/1";

struct TickFrameInput {
  std::string_view world_id;
  std::int64_t frame_number = 0;
  const json::Value* commands = nullptr;
  const json::Value* ruleset = nullptr;
  const json::Value* player_entities = nullptr;
  std::optional<std::uint64_t> max_commands_per_player;
  std::optional<std::uint64_t> max_commands;
};

struct TickFrameCounts {
  std::uint64_t resolved = 0;
  std::uint64_t rejected = 0;
};

[[nodiscard]] Result<math::Pcg32> derive_frame_prng(std::string_view world_id, std::int64_t frame_number);
[[nodiscard]] Result<void> validate_commands(const json::Value* commands);
[[nodiscard]] Result<std::optional<std::uint64_t>> parse_cap(const json::Value& input, std::string_view key);

// Resolves one frame on the world in place ("frame" set last) and appends
// the frame event's JSON text to `event`.
[[nodiscard]] Result<TickFrameCounts> tick_frame(ruleset::World& world, const TickFrameInput& input,
                                                 epoch::DefinitionCache& definitions, std::string& event);

[[nodiscard]] Result<std::string> tick_frame_from_json(std::string_view input_text);

}  // namespace vorn::frame
