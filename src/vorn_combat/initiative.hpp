#pragma once
#include <array>
#include <cstdint>
#include <span>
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

// One row of the initiative_order_ids entry: (id, total, modifier, d20).
using InitiativeRow = std::array<std::int64_t, 4>;

// The ids of the rows in initiative order. Ids take part in the order as
// their decimal text.
[[nodiscard]] std::vector<std::int64_t> initiative_order_ids(std::span<const InitiativeRow> rows);

}  // namespace vorn::combat
