/*
 * Computes keyed hashes of world states and of region maps. A value is written as canonical JSON
 * text and MACed under SNAPSHOT_DOMAIN. A region map hashes each region that way into a sorted
 * leaves object, whose own hash is the root. Each text entry point first tries hashing text
 * already in canonical shape in one pass; only when that gives nothing does it parse the text and
 * take the value-tree path, which is the one that words errors.
 */
#include "state_hash.hpp"

#include <vector>

#include "messages.hpp"
#include "vorn_events/canonical_text.hpp"
#include "vorn_json/reader.hpp"

namespace vorn::snapshot {

namespace {

// Writes into the caller's buffer so hashing many regions reuses one
// allocation.
std::expected<std::string, CanonError> hash_with_buffer(const events::HmacKey& key, const json::Value& value,
                                                        std::string& canonical) {
  // clear keeps the buffer's capacity, so the second and later regions reuse the first allocation.
  canonical.clear();
  // A value with no canonical form fails before any MAC is started.
  if (auto written = events::append_canonical_json(value, canonical); !written) {
    return std::unexpected(written.error());
  }
  // The domain goes first, then the canonical text: the same two fields that the text paths below
  // feed.
  events::HmacKey::Mac mac(key);
  mac.update_field(SNAPSHOT_DOMAIN);
  mac.update_field(canonical);
  return events::to_hex(mac.finish());
}

}  // namespace

std::expected<std::string, CanonError> world_state_hash(const events::HmacKey& key, const json::Value& value,
                                                        std::size_t size_hint) {
  std::string canonical;
  // A hint of 0 reserves nothing, and the buffer grows as the text is written.
  canonical.reserve(size_hint);
  return hash_with_buffer(key, value, canonical);
}

std::expected<std::string, CanonError> world_state_hash(std::string_view key, const json::Value& value,
                                                        std::size_t size_hint) {
  // Builds the key schedule on every call; the HmacKey overload lets one schedule serve several
  // hashes.
  return world_state_hash(events::HmacKey(key), value, size_hint);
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
    // Each leaf pairs the region's id, copied into arena, with the hex text of that region's hash.
    leaves.push_back({arena.copy(region.key), json::Value::string(arena, *hash)});
  }
  // object_sorted orders the leaves, so the root does not depend on the order in which regions
  // held their members.
  return json::Value::object_sorted(arena, leaves);
}

std::optional<std::string> world_state_hash_of_canonical_text(std::string_view key, std::string_view text) {
  std::string scratch;
  std::string_view canonical;
  std::size_t units = 0;
  // Text that is not in canonical shape gives nothing, which sends the caller to the parsing path.
  if (!events::canonical_from_text(text, scratch, canonical, units)) return std::nullopt;
  events::HmacKey prepared(key);
  events::HmacKey::Mac mac(prepared);
  mac.update_field(SNAPSHOT_DOMAIN);
  mac.update_field(canonical, units);
  return events::to_hex(mac.finish());
}

std::optional<std::string> global_region_hash_of_canonical_text(std::string_view key, std::string_view text) {
  events::HmacKey prepared(key);
  json::Arena arena;
  std::vector<json::Member> leaves;
  std::string scratch;
  // Each member's canonical text is hashed as one region leaf under the same domain that
  // hash_with_buffer uses on the tree path.
  bool ok = events::canonical_members_from_text(text, scratch, [&](std::string_view id, std::string_view canonical, std::size_t units) {
    events::HmacKey::Mac mac(prepared);
    mac.update_field(SNAPSHOT_DOMAIN);
    mac.update_field(canonical, units);
    leaves.push_back({id, json::Value::string(arena, events::to_hex(mac.finish()))});
    return true;
  });
  // Texts that are not objects hash as an empty object on the full path.
  if (!ok || leaves.empty()) return std::nullopt;
  // The root is the state hash of the leaves object, under the same domain as each leaf.
  auto root = world_state_hash(prepared, json::Value::object_sorted(arena, leaves));
  if (!root) return std::nullopt;
  return *root;
}

std::expected<std::string, CanonError> global_region_hash(std::string_view key, const json::Value& regions) {
  events::HmacKey prepared(key);
  json::Arena arena;
  auto leaves = region_leaves(prepared, regions, arena);
  if (!leaves) return std::unexpected(leaves.error());
  return world_state_hash(prepared, *leaves);
}

Result<std::string> world_state_hash_from_json(std::string_view key, std::string_view state_json) {
  // A fast result is used as it is. Its failure carries no message, so any error text comes from
  // parsing or hashing the tree below.
  if (auto fast = world_state_hash_of_canonical_text(key, state_json)) return std::move(*fast);
  VORN_TRY(state, json::parse_argument(state_json, "state"));
  auto hash = world_state_hash(key, state.root, state_json.size());
  if (!hash) return fail(msg::STATE_HASH, events::canon_error_name(hash.error()));
  return std::move(*hash);
}

Result<std::string> global_region_hash_from_json(std::string_view key, std::string_view regions_json) {
  // Same two-step order as for a state, with the region prefix on a failing hash.
  if (auto fast = global_region_hash_of_canonical_text(key, regions_json)) return std::move(*fast);
  VORN_TRY(regions, json::parse_argument(regions_json, "regions"));
  auto hash = global_region_hash(key, regions.root);
  if (!hash) return fail(msg::REGION_HASH, events::canon_error_name(hash.error()));
  return std::move(*hash);
}

}  // namespace vorn::snapshot
