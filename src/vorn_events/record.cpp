/*
 * Computes a chain record's signature. The type and previous signature must already be NFC, the
 * payload becomes canonical JSON, and the five framed fields go through one HMAC whose digest is
 * returned as hex. The text entry point parses the JSON first and turns each failure into a
 * message.
 */
#include "record.hpp"

#include "messages.hpp"
#include "vorn_base/decimal.hpp"
#include "vorn_json/reader.hpp"

namespace vorn::events {

std::expected<std::string, CanonError> sign_record(const HmacKey& key, std::uint64_t seq, std::string_view type,
                                                   const json::Value& payload, std::string_view prev_sig) {
  if (auto r = assert_nfc(type); !r) return std::unexpected(r.error());
  if (auto r = assert_nfc(prev_sig); !r) return std::unexpected(r.error());
  std::string canonical;
  if (auto r = append_canonical_json(payload, canonical); !r) return std::unexpected(r.error());

  // The fields go in a fixed order, each with its length prefix, so seq 7 is fed as "1:7" and no
  // field's bytes can be read as part of its neighbour.
  HmacKey::Mac mac(key);
  mac.update_field(RECORD_DOMAIN);
  mac.update_field(decimal(seq));
  mac.update_field(type);
  mac.update_field(canonical);
  mac.update_field(prev_sig);
  return to_hex(mac.finish());
}

std::expected<std::string, CanonError> sign_record(std::string_view key, std::uint64_t seq, std::string_view type,
                                                   const json::Value& payload, std::string_view prev_sig) {
  // Prepares a fresh key on every call; signing many records with one key is cheaper through the
  // HmacKey overload.
  return sign_record(HmacKey(key), seq, type, payload, prev_sig);
}

Result<std::string> sign_record_from_json(std::string_view key, std::uint64_t seq, std::string_view type,
                                          std::string_view payload_json, std::string_view prev_sig) {
  auto payload = json::parse(payload_json, json::Strings::Borrowed);
  if (!payload) return fail(msg::INVALID_PAYLOAD, payload.error());
  auto sig = sign_record(key, seq, type, payload->root, prev_sig);
  if (!sig) return fail(msg::NON_CANONICAL_PAYLOAD, canon_error_name(sig.error()));
  return std::move(*sig);
}

}  // namespace vorn::events
