#pragma once
#include <cstddef>
#include <cstdint>

#include "vorn_base/limits.hpp"

namespace vorn::ruleset {

// Bounds on one rule tree, checked before any of it runs.
inline constexpr std::int64_t MAX_AST_NODES = 256;
inline constexpr int MAX_AST_DEPTH = 16;
inline constexpr std::int64_t MAX_DICE_TOTAL = 1000;
inline constexpr std::int64_t MAX_APPLIED_MUTATIONS = 1024;
inline constexpr std::int64_t MAX_REPEAT_COUNT = 16;
inline constexpr std::int64_t MAX_FOREACH_LIMIT = 32;
inline constexpr std::size_t MAX_WORLD_ENTITIES = 65536;
inline constexpr std::size_t MAX_NAME_UTF16 = 256;
inline constexpr std::int64_t MAX_DICE_COUNT = 100;
inline constexpr std::int64_t MAX_DICE_SIDES = 100000;

}  // namespace vorn::ruleset
