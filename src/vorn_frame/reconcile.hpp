#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_json/result.hpp"
#include "vorn_json/value.hpp"
#include "vorn_ruleset/world.hpp"

namespace vorn::frame {

// Frames one reconciliation may replay.
inline constexpr std::int64_t RECONCILE_WINDOW = 4096;

struct ReconcileInput {
  std::string_view world_id;
  const json::Value* commands_by_frame = nullptr;
  std::int64_t to_frame = 0;
  const json::Value* ruleset = nullptr;
  const json::Value* player_entities = nullptr;
  std::optional<std::uint64_t> max_commands_per_player;
  std::optional<std::uint64_t> max_commands;
};

struct ReconcileResult {
  std::string events;  // JSON array of the replayed frames' events
  std::int64_t frames_replayed = 0;
};

// Replays frames from the world's corrected state (its "frame") up to
// to_frame, in place, with one working state for all of them.
[[nodiscard]] Result<ReconcileResult> reconcile_frames(ruleset::World& world, const ReconcileInput& input);

[[nodiscard]] Result<std::string> reconcile_frames_from_json(std::string_view input_text);

}  // namespace vorn::frame
