/*
 * Builds the messages behind chain seals and bundle bindings, and checks HMAC signatures over
 * those messages and over chained records. Each message is a run of length-prefixed fields, led by
 * a domain string that tells seal messages apart from bind messages. signs() turns a message that
 * failed its NFC check into a plain false. verify_records_detailed walks the records in order.
 * Starting from genesis, it compares each record's stored prev_sig with the stored sig of the
 * record before it.
 */
#include "chain.hpp"

#include "vorn_base/decimal.hpp"

namespace vorn::events {

namespace {

bool signs(const HmacKey& key, const std::expected<std::string, CanonError>& message, std::string_view sig) {
  // A message with no canonical form never verifies.
  if (!message) return false;
  // The digest is compared as lowercase hex, so sig matches only if it is written in lowercase.
  return constant_time_equal(to_hex(key.digest(*message)), sig);
}

}  // namespace

std::expected<std::string, CanonError> seal_message(std::uint64_t count, std::string_view head) {
  // Only head needs the NFC check, because count becomes decimal digits.
  if (auto r = assert_nfc(head); !r) return std::unexpected(r.error());
  std::string message;
  // Example: a count of 3 adds the field '1:3' after the domain field.
  append_field(message, SEAL_DOMAIN);
  append_field(message, decimal(count));
  append_field(message, head);
  return message;
}

std::expected<std::string, CanonError> bundle_bind_message(std::string_view world_id, std::string_view state_hash,
                                                           std::uint64_t event_index, std::string_view tail_genesis,
                                                           std::uint64_t count, std::string_view head) {
  // A field that is not in NFC yields NonNfc, so a binding over it cannot verify.
  for (std::string_view text : {world_id, state_hash, tail_genesis, head}) {
    if (auto r = assert_nfc(text); !r) return std::unexpected(r.error());
  }
  std::string message;
  append_field(message, BIND_DOMAIN);
  append_field(message, world_id);
  append_field(message, state_hash);
  append_field(message, decimal(event_index));
  append_field(message, tail_genesis);
  append_field(message, decimal(count));
  append_field(message, head);
  return message;
}

bool EventChain::verify_seal(const HmacKey& key, const ChainSeal& seal) {
  return signs(key, seal_message(seal.count, seal.head), seal.sig);
}

bool EventChain::verify_bundle_binding(const HmacKey& key, std::string_view world_id, std::string_view state_hash,
                                       std::uint64_t event_index, std::string_view tail_genesis,
                                       std::uint64_t count, std::string_view head, std::string_view binding) {
  return signs(key, bundle_bind_message(world_id, state_hash, event_index, tail_genesis, count, head), binding);
}

VerificationReport EventChain::verify_records_detailed(const HmacKey& key, std::span<const ChainedRecord> records,
                                                       std::string_view genesis) {
  VerificationReport report;
  std::string_view expected = genesis;
  for (const ChainedRecord& record : records) {
    // sign_record recomputes the signature from the record's own prev_sig, so a bad signature is
    // flagged on that record alone.
    auto recomputed = sign_record(key, record.seq, record.type, *record.payload, record.prev_sig);
    if (!recomputed || !constant_time_equal(*recomputed, record.sig)) {
      report.mismatches.push_back({record.type, record.seq, MismatchKind::BadSignature});
    }
    // Links compare the stored signatures, so one edited record does not
    // also break its successor's link.
    if (recomputed && record.prev_sig != expected) {
      report.mismatches.push_back({record.type, record.seq, MismatchKind::BrokenLink});
    }
    // The next link is checked against this stored sig even when the sig itself failed to verify.
    expected = record.sig;
  }
  // examined counts every record, including ones with mismatches. An empty span gives a report
  // that is ok.
  report.examined = records.size();
  report.ok = report.mismatches.empty();
  return report;
}

bool EventChain::verify_records(const HmacKey& key, std::span<const ChainedRecord> records,
                                std::string_view genesis) {
  return verify_records_detailed(key, records, genesis).ok;
}

}  // namespace vorn::events
