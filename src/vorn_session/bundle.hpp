#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn_events/record.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"

namespace vorn::session {

// One tail record; its messages carry no prefix.
[[nodiscard]] Result<events::ChainedRecord> parse_record(const json::Value& value);

// The resume parameters, read and checked in their fixed order. Views into
// the input document.
struct ResumeInput {
  std::string_view key;
  const json::Value* bundle = nullptr;
  std::int64_t current_epoch = 0;
  std::uint64_t max_catchup = 0;
  const json::Value* ruleset = nullptr;
  const json::Value* proposals_by_epoch = nullptr;
  std::vector<std::string_view> actor_tags;
  std::optional<std::uint64_t> max_actions;
  std::optional<std::string_view> expected_world_id;
};

[[nodiscard]] Result<ResumeInput> read_resume_input(const json::Value& root);

}  // namespace vorn::session
