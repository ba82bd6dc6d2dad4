#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"

namespace vorn::ruleset {

__extension__ typedef __int128 i128;

// Engine integers: signed 64-bit confined to the JS-safe range, so siblings
// whose numbers are doubles compute the same results.
[[nodiscard]] Result<std::int64_t> value_int(const json::Value* value, std::string_view label);
[[nodiscard]] Result<std::int64_t> assert_int(std::int64_t n, std::string_view label);
[[nodiscard]] Result<std::int64_t> assert_int128(i128 n, std::string_view label);

[[nodiscard]] std::string i128_to_string(i128 n);

}  // namespace vorn::ruleset
