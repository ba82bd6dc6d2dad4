#include "state_hash.hpp"

#include <vector>

namespace vorn::snapshot {

namespace {

// Writes into the caller's buffer so hashing many regions reuses one
// allocation.
std::expected<std::string, CanonError> hash_with_buffer(const events::HmacKey& key, const json::Value& value,
                                                        std::string& canonical) {
  canonical.clear();
  if (auto written = events::append_canonical_json(value, canonical); !written) {
    return std::unexpected(written.error());
  }
  events::HmacKey::Mac mac(key);
  mac.update_field(SNAPSHOT_DOMAIN);
  mac.update_field(canonical);
  return events::to_hex(mac.finish());
}

}  // namespace

std::expected<std::string, CanonError> world_state_hash(const events::HmacKey& key, const json::Value& value) {
  std::string canonical;
  return hash_with_buffer(key, value, canonical);
}

std::expected<std::string, CanonError> world_state_hash(std::string_view key, const json::Value& value) {
  return world_state_hash(events::HmacKey(key), value);
}

std::expected<json::Value, CanonError> region_leaves(const events::HmacKey& key, const json::Value& regions,
                                                     json::Arena& arena) {
  std::vector<json::Member> leaves;
  auto members = regions.members();
  leaves.reserve(members.size());
  std::string canonical;
  for (const json::Member& region : members) {
    auto hash = hash_with_buffer(key, region.value, canonical);
    if (!hash) return std::unexpected(hash.error());
    leaves.push_back({arena.copy(region.key), json::Value::string(arena, *hash)});
  }
  return json::Value::object_sorted(arena, leaves);
}

std::expected<std::string, CanonError> global_region_hash(std::string_view key, const json::Value& regions) {
  events::HmacKey prepared(key);
  json::Arena arena;
  auto leaves = region_leaves(prepared, regions, arena);
  if (!leaves) return std::unexpected(leaves.error());
  return world_state_hash(prepared, *leaves);
}

}  // namespace vorn::snapshot
