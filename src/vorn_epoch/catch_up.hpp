#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_json/result.hpp"
#include "vorn_json/value.hpp"
#include "vorn_ruleset/world.hpp"

namespace vorn::epoch {

struct CatchUpInput {
  std::optional<std::uint64_t> max_actions;
  std::vector<std::string_view> actor_tags;
  std::string_view world_id;
  const json::Value* ruleset = nullptr;
  const json::Value* proposals_by_epoch = nullptr;
  std::int64_t current_epoch = 0;
  std::int64_t max_catchup = 0;  // negative acts as 0
};

struct CatchUpResult {
  std::string events;  // the JSON array of the resolved epochs' events
  std::int64_t epochs_resolved = 0;
  std::int64_t epochs_voided = 0;
};

// Resolves the missed epochs on the world in place, threading one working
// state through them; the world is left as it was when a tick fails.
[[nodiscard]] Result<CatchUpResult> catch_up_epochs(ruleset::World& world, const CatchUpInput& input);

[[nodiscard]] Result<std::string> catch_up_epochs_from_json(std::string_view input_text);

}  // namespace vorn::epoch
