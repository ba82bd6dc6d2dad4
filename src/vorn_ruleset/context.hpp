#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "vorn_math/pcg32.hpp"

namespace vorn::ruleset {

// Who acts in one engine call, and through which generator dice are rolled.
struct EvalContext {
  std::string_view actor;
  std::optional<std::string_view> target;
  std::optional<std::string_view> each;    // set only by a running foreach_target
  std::optional<std::int64_t> natural;     // the first die rolled through this context
  math::DieRoller& roller;
};

// Exists only while a check's degrees are matched and applied.
struct CheckQuantities {
  std::optional<std::int64_t> natural;
  std::int64_t roll;
  std::int64_t dc;
  std::int64_t delta;
};

// Shared by everything one validation run visits.
struct ValidationBudget {
  std::int64_t nodes = 0;
  std::int64_t dice = 0;
  std::int64_t applied = 0;
  bool trigger = false;
};

}  // namespace vorn::ruleset
