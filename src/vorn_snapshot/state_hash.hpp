#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_base/result.hpp"
#include "vorn_events/canonical.hpp"
#include "vorn_events/hmac.hpp"
#include "vorn_json/value.hpp"

namespace vorn::snapshot {

using events::CanonError;

inline constexpr std::string_view SNAPSHOT_DOMAIN = "vorn.snapshot/1";

// HMAC over field(domain) + field(canonical text of value). `size_hint`
// (the length of the text the value was parsed from, when known) sizes the
// canonical buffer once.
[[nodiscard]] std::expected<std::string, CanonError> world_state_hash(const events::HmacKey& key,
                                                                      const json::Value& value,
                                                                      std::size_t size_hint = 0);
[[nodiscard]] std::expected<std::string, CanonError> world_state_hash(std::string_view key, const json::Value& value,
                                                                      std::size_t size_hint = 0);

// Region id -> hash of that region's state, regions visited in key byte
// order; not an object (or empty) gives an empty object.
[[nodiscard]] std::expected<json::Value, CanonError> region_leaves(const events::HmacKey& key,
                                                                   const json::Value& regions, json::Arena& arena);

// The same two hashes straight from JSON text that is already in canonical
// shape, without a value tree; nothing when the text is not in that shape
// (the caller then parses it and takes the paths above, which word errors).
[[nodiscard]] std::optional<std::string> world_state_hash_of_canonical_text(std::string_view key,
                                                                           std::string_view text);
[[nodiscard]] std::optional<std::string> global_region_hash_of_canonical_text(std::string_view key,
                                                                             std::string_view text);

// The hash of the leaves object: the root over all regions.
[[nodiscard]] std::expected<std::string, CanonError> global_region_hash(std::string_view key,
                                                                        const json::Value& regions);

// The entries' text forms: text already in canonical shape is hashed in one
// pass, anything else parsed and hashed through the value tree.
[[nodiscard]] Result<std::string> world_state_hash_from_json(std::string_view key, std::string_view state_json);
[[nodiscard]] Result<std::string> global_region_hash_from_json(std::string_view key, std::string_view regions_json);

}  // namespace vorn::snapshot
