#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "vorn_events/canonical.hpp"
#include "vorn_events/hmac.hpp"
#include "vorn_json/value.hpp"

namespace vorn::snapshot {

using events::CanonError;

inline constexpr std::string_view SNAPSHOT_DOMAIN = "vorn.snapshot/1";

// HMAC over field(domain) + field(canonical text of value).
[[nodiscard]] std::expected<std::string, CanonError> world_state_hash(const events::HmacKey& key,
                                                                      const json::Value& value);
[[nodiscard]] std::expected<std::string, CanonError> world_state_hash(std::string_view key, const json::Value& value);

// Region id -> hash of that region's state, regions visited in key byte
// order; not an object (or empty) gives an empty object.
[[nodiscard]] std::expected<json::Value, CanonError> region_leaves(const events::HmacKey& key,
                                                                   const json::Value& regions, json::Arena& arena);

// The hash of the leaves object: the root over all regions.
[[nodiscard]] std::expected<std::string, CanonError> global_region_hash(std::string_view key,
                                                                        const json::Value& regions);

}  // namespace vorn::snapshot
