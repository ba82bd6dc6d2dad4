/*
 * Orders combatants for initiative. Each row's id becomes its decimal text, the entries are stably
 * sorted by the rule below, and the ids are read back in sorted order.
 */
#include "initiative.hpp"

#include <algorithm>
#include <charconv>

#include "vorn_base/decimal.hpp"

#include "vorn_text/compare_ids.hpp"

namespace vorn::combat {

void initiative_order(std::vector<InitiativeEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const InitiativeEntry& x, const InitiativeEntry& y) {
    if (x.total != y.total) return x.total > y.total;
    if (x.modifier != y.modifier) return x.modifier > y.modifier;
    if (x.d20 != y.d20) return x.d20 > y.d20;
    // Ties on all three numbers fall to the comparison of the id texts; the sort is stable, so
    // equal ids keep their input order.
    return text::compare_ids(x.id, y.id) < 0;
  });
}

std::vector<std::int64_t> initiative_order_ids(std::span<const InitiativeRow> rows) {
  std::vector<InitiativeEntry> entries;
  entries.reserve(rows.size());
  for (const InitiativeRow& row : rows) entries.push_back({decimal(row[0]), row[1], row[2], row[3]});
  initiative_order(entries);
  std::vector<std::int64_t> ids;
  ids.reserve(entries.size());
  for (const InitiativeEntry& entry : entries) {
    std::int64_t id = 0;
    std::from_chars(entry.id.data(), entry.id.data() + entry.id.size(), id);
    ids.push_back(id);
  }
  return ids;
}

}  // namespace vorn::combat
