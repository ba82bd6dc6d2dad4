#pragma once
#include "arena.hpp"
#include "value.hpp"

namespace vorn::json {

// A copy of `value` that lives wholly in `arena`: every container and every
// string, keys included, so it outlives whatever the original pointed into.
// Short strings repeat a lot in a world ("properties", "tags", tag names):
// equal ones share one copy. Depth is bounded by the reader's limit.
[[nodiscard]] Value deep_copy(const Value& value, Arena& arena);

}  // namespace vorn::json
