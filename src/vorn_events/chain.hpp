/*
 * Declares the message builders and the checks for a suspended world's event chain. seal_message
 * and bundle_bind_message produce the bytes whose HMACs are a seal signature and a bundle binding,
 * each led by its own domain string. EventChain's static checks rebuild those bytes and compare
 * the result. verify_records_detailed reports every signature or link mismatch by record type and
 * seq, while verify_records returns only the yes or no.
 */
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical.hpp"
#include "hmac.hpp"
#include "record.hpp"

namespace vorn::events {

// Each domain string is the first field of its message, so changing one changes every signature
// made over that kind of message.
inline constexpr std::string_view SEAL_DOMAIN = "vorn.chain.seal/1";
inline constexpr std::string_view BIND_DOMAIN = "vorn.bundle.bind/1";

// head and sig are views, so the texts they point to must outlive the seal.
struct ChainSeal {
  std::string_view head;
  std::string_view sig;
  std::uint64_t count = 0;
};

// BadSignature means a record's sig differs from its recomputation. BrokenLink means its prev_sig
// differs from the preceding record's sig, or from genesis for the first record.
enum class MismatchKind : std::uint8_t { BadSignature, BrokenLink };

struct ChainMismatch {
  std::string_view type;
  std::uint64_t seq;
  MismatchKind kind;
};

// ok is true exactly when mismatches is empty. One record can add two entries, one of each kind.
struct VerificationReport {
  std::vector<ChainMismatch> mismatches;
  std::size_t examined = 0;
  bool ok = true;
};

[[nodiscard]] std::expected<std::string, CanonError> seal_message(std::uint64_t count, std::string_view head);
[[nodiscard]] std::expected<std::string, CanonError> bundle_bind_message(std::string_view world_id,
                                                                         std::string_view state_hash,
                                                                         std::uint64_t event_index,
                                                                         std::string_view tail_genesis,
                                                                         std::uint64_t count, std::string_view head);

// Verification of a suspended world's chain. Stateless: the key comes with
// every call. Every signature comparison takes the same time wherever the
// texts differ; a false answer never says why.
struct EventChain {
  [[nodiscard]] static bool verify_seal(const HmacKey& key, const ChainSeal& seal);
  [[nodiscard]] static bool verify_bundle_binding(const HmacKey& key, std::string_view world_id,
                                                  std::string_view state_hash, std::uint64_t event_index,
                                                  std::string_view tail_genesis, std::uint64_t count,
                                                  std::string_view head, std::string_view binding);
  [[nodiscard]] static VerificationReport verify_records_detailed(const HmacKey& key,
                                                                  std::span<const ChainedRecord> records,
                                                                  std::string_view genesis);
  [[nodiscard]] static bool verify_records(const HmacKey& key, std::span<const ChainedRecord> records,
                                           std::string_view genesis);
};

}  // namespace vorn::events
