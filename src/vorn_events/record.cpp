#include "record.hpp"

#include <charconv>

namespace vorn::events {

std::expected<std::string, CanonError> sign_record(const HmacKey& key, std::uint64_t seq, std::string_view type,
                                                   const json::Value& payload, std::string_view prev_sig) {
  if (auto r = assert_nfc(type); !r) return std::unexpected(r.error());
  if (auto r = assert_nfc(prev_sig); !r) return std::unexpected(r.error());
  std::string canonical;
  if (auto r = append_canonical_json(payload, canonical); !r) return std::unexpected(r.error());
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, seq).ptr;

  HmacKey::Mac mac(key);
  mac.update_field(RECORD_DOMAIN);
  mac.update_field(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  mac.update_field(type);
  mac.update_field(canonical);
  mac.update_field(prev_sig);
  return to_hex(mac.finish());
}

std::expected<std::string, CanonError> sign_record(std::string_view key, std::uint64_t seq, std::string_view type,
                                                   const json::Value& payload, std::string_view prev_sig) {
  return sign_record(HmacKey(key), seq, type, payload, prev_sig);
}

}  // namespace vorn::events
