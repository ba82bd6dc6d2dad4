#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn_events/record.hpp"
#include "vorn_base/result.hpp"
#include "vorn_epoch/catch_up.hpp"
#include "vorn_json/value.hpp"

namespace vorn::session {

// One tail record; its messages carry no prefix.
[[nodiscard]] Result<events::ChainedRecord> parse_record(const json::Value& value);

// The resume parameters, read and checked in their fixed order. Views into
// the input document.
struct ResumeInput {
  std::string_view key;
  const json::Value* bundle = nullptr;
  std::optional<std::string_view> expected_world_id;
  // What the catch-up after the replay takes; its world id is the bundle's,
  // filled in once the bundle is verified.
  epoch::CatchUpInput catch_up;
};

[[nodiscard]] Result<ResumeInput> read_resume_input(const json::Value& root);

}  // namespace vorn::session
