#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "messages.hpp"
#include "vorn_base/result.hpp"
#include "vorn_epoch/action_step.hpp"
#include "vorn_epoch/tick_loop.hpp"
#include "vorn_json/value.hpp"
#include "vorn_math/pcg32.hpp"
#include "vorn_ruleset/working_state.hpp"

namespace vorn::frame {

inline constexpr std::string_view FRAME_DOMAIN = "vorn.frame/1";

// What every frame of a call shares: the members a frame and a
// reconciliation both carry. Views into the input document.
struct FrameRules {
  std::string_view world_id;
  const json::Value* ruleset = nullptr;
  const json::Value* player_entities = nullptr;
  std::optional<std::uint64_t> max_commands_per_player;
  std::optional<std::uint64_t> max_commands;
};

// A command, read and checked once.
struct Command {
  std::int64_t seq;
  std::string_view player;  // empty when missing or not NFC
  const json::Value* body;
  std::optional<std::string_view> target;
};

// The members of a frame input other than "state".
struct TickFrameInput {
  FrameRules rules;
  std::int64_t frame_number = 0;
  std::vector<Command> commands;  // as listed
};

inline constexpr epoch::InputText TICK_FRAME_INPUT{msg::PREFIX, msg::BAD_INPUT_JSON, "state"};

[[nodiscard]] Result<math::Pcg32> derive_frame_prng(std::string_view world_id, std::int64_t frame_number);
// A command list: none when absent or not an array.
[[nodiscard]] Result<std::vector<Command>> read_commands(const json::Value* commands);
// maxCommandsPerPlayer and maxCommands, in that order.
[[nodiscard]] Result<void> read_frame_caps(const json::Value& root, FrameRules& rules);

// Resolves one frame on the world in place ("frame" set last) and appends
// the frame event's JSON text to `event`.
[[nodiscard]] Result<epoch::TickCounts> tick_frame(ruleset::WorkingState& world, const FrameRules& rules,
                                                   std::int64_t frame_number, std::span<const Command> commands,
                                                   epoch::DefinitionCache& definitions, std::string& event);

// Reads and checks the input's members other than "state", in their fixed
// order.
[[nodiscard]] Result<TickFrameInput> read_tick_frame_input(const json::Value& root);

[[nodiscard]] Result<std::string> tick_frame_from_json(std::string_view input_text);

}  // namespace vorn::frame
