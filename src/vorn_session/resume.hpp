#pragma once
#include <string>
#include <string_view>

#include "bundle.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"

namespace vorn::session {

struct ResumeOutput {
  std::string_view world_id;
  std::string new_events;  // JSON array of the catch-up's epoch events
  std::int64_t epochs_resolved = 0;
  std::int64_t epochs_voided = 0;
};

// Verifies the bundle fail-closed, replays its tail onto the snapshot state
// and catches up the missed epochs. `state` receives the resulting state
// (it lives in `arena`, the input document's).
[[nodiscard]] Result<ResumeOutput> resume(const ResumeInput& input, json::Arena& arena, json::Value& state);

// Re-applies the mutations recorded in one epoch event; trusts the record
// (its signature was verified), never rolls dice, never fails.
void replay_epoch_event(json::Value& state, const json::Value& payload, json::Arena& arena);

[[nodiscard]] Result<std::string> resume_from_json(std::string_view input_text);

}  // namespace vorn::session
