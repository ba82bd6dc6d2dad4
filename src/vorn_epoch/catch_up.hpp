#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "action_step.hpp"
#include "messages.hpp"
#include "tick_epoch.hpp"
#include "tick_loop.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"
#include "vorn_ruleset/working_state.hpp"

namespace vorn::epoch {

// The members of a catch-up input other than "state". Views into the input
// document.
struct CatchUpInput {
  EpochRules rules;
  std::int64_t current_epoch = 0;
  std::int64_t max_catchup = 0;  // negative acts as 0
  const json::Value* proposals_by_epoch = nullptr;
};

struct CatchUpResult {
  std::string events;  // the JSON array of the resolved epochs' events
  // Where each event lies in `events` (offset, length), in epoch order.
  std::vector<std::pair<std::size_t, std::size_t>> event_spans;
  std::int64_t epochs_resolved = 0;
  std::int64_t epochs_voided = 0;
};

inline constexpr InputText CATCH_UP_INPUT{msg::PREFIX, msg::BAD_CATCHUP_JSON, "state"};

// Checks what catch-up needs of the state it starts from.
[[nodiscard]] Result<void> check_catch_up_state(const json::Value& state);

// Resolves the missed epochs on the world in place, threading one working
// state through them. When a tick fails the world is left partly advanced:
// the caller that keeps it must restore it.
[[nodiscard]] Result<CatchUpResult> catch_up_epochs(ruleset::WorkingState& world, const CatchUpInput& input,
                                                    DefinitionCache& definitions);

// Reads and checks the input's members other than "state", in their fixed
// order; `state` is checked between currentEpoch/maxCatchup and maxActions.
[[nodiscard]] Result<CatchUpInput> read_catch_up_input(const json::Value& root, const json::Value& state);

// The result text: {"epochsResolved", "epochsVoided", "events", "state"}
// ("state" left out when null).
[[nodiscard]] std::string write_catch_up_result(std::size_t input_size, const CatchUpResult& result,
                                                const json::Value* state);

[[nodiscard]] Result<std::string> catch_up_epochs_from_json(std::string_view input_text);

}  // namespace vorn::epoch
