#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "canonical.hpp"
#include "hmac.hpp"
#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"

namespace vorn::events {

inline constexpr std::string_view RECORD_DOMAIN = "vorn.chain.rec/1";

// One signed event record. Views into the document it was read from.
struct ChainedRecord {
  std::uint64_t seq = 0;
  std::string_view type;
  const json::Value* payload = nullptr;
  std::string_view prev_sig;
  std::string_view sig;
};

// The signature (64 lower-case hex digits) of one chain record: HMAC over
// the framed domain tag, seq, type, canonical payload and previous signature.
[[nodiscard]] std::expected<std::string, CanonError> sign_record(const HmacKey& key, std::uint64_t seq,
                                                                 std::string_view type, const json::Value& payload,
                                                                 std::string_view prev_sig);
[[nodiscard]] std::expected<std::string, CanonError> sign_record(std::string_view key, std::uint64_t seq,
                                                                 std::string_view type, const json::Value& payload,
                                                                 std::string_view prev_sig);

// The sign_record entry's text form: the payload as JSON text; the
// signature, or the message.
[[nodiscard]] Result<std::string> sign_record_from_json(std::string_view key, std::uint64_t seq, std::string_view type,
                                                        std::string_view payload_json, std::string_view prev_sig);

}  // namespace vorn::events
