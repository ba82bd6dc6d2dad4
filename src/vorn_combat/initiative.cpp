#include "initiative.hpp"

#include <algorithm>

#include "vorn_text/compare_ids.hpp"

namespace vorn::combat {

void initiative_order(std::vector<InitiativeEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const InitiativeEntry& x, const InitiativeEntry& y) {
    if (x.total != y.total) return x.total > y.total;
    if (x.modifier != y.modifier) return x.modifier > y.modifier;
    if (x.d20 != y.d20) return x.d20 > y.d20;
    return text::compare_ids(x.id, y.id) < 0;
  });
}

}  // namespace vorn::combat
