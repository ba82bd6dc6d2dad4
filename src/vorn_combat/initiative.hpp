#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::combat {

struct InitiativeEntry {
  std::string id;
  std::int64_t total;
  std::int64_t modifier;
  std::int64_t d20;
};

// Stable: total, modifier and d20 descending, then ids by compare_ids.
void initiative_order(std::vector<InitiativeEntry>& entries);

}  // namespace vorn::combat
