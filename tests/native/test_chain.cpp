/*
 * Checks verification of an HMAC-signed record chain, where each record's signature covers its
 * seq, type, canonical payload and the previous record's signature, starting from a genesis value.
 * A local Chain class signs payloads the way a host would and exposes the records, so tests can
 * edit a payload, type, seq, link or signature. Each test then compares the findings from
 * verify_records_detailed, in report order, with expected (seq, kind) pairs. The rest pins the
 * length-prefixed framing of the seal and bundle-binding messages. It also shows that verify_seal
 * and verify_bundle_binding accept only their exact inputs and refuse non-NFC text even when its
 * HMAC matches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_events/chain.hpp"
#include "vorn_events/hmac.hpp"
#include "vorn_events/record.hpp"
#include "vorn_json/reader.hpp"

using vorn::events::append_field;
using vorn::events::bundle_bind_message;
using vorn::events::CanonError;
using vorn::events::ChainedRecord;
using vorn::events::ChainMismatch;
using vorn::events::ChainSeal;
using vorn::events::EventChain;
using vorn::events::HmacKey;
using vorn::events::hmac_sha256_hex;
using vorn::events::MismatchKind;
using vorn::events::seal_message;
using vorn::events::sign_record;
using vorn::json::Document;
using vorn::json::Value;

namespace {

constexpr std::string_view KEY = "chain-test-key";
const std::string GENESIS(64, '0');
// "Cafe" with a combining acute accent: valid UTF-8, not in NFC.
constexpr std::string_view DECOMPOSED = "Cafe\xcc\x81";

// A signed chain built the way a host builds one. Owns the documents the
// records' payloads and the texts their views point into.
class Chain {
 public:
  // Signs record i over prev, which starts at GENESIS and then becomes the signature just made, so
  // each record links to the one before it. The records are built only after the loop, so their
  // views into types_, prevs_ and sigs_ and their pointers into docs_ are taken once those vectors
  // have stopped growing.
  explicit Chain(std::vector<std::string> payloads) {
    docs_.reserve(payloads.size());
    types_.reserve(payloads.size());
    sigs_.reserve(payloads.size());
    std::string prev = GENESIS;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      // .value() expects every payload to parse; the payloads used here are valid JSON.
      docs_.push_back(std::move(vorn::json::parse(payloads[i]).value()));
      types_.push_back("Event" + std::to_string(i));
      prevs_.push_back(prev);
      sigs_.push_back(sign_record(KEY, seq(i), types_[i], docs_[i].root, prev).value());
      prev = sigs_[i];
    }
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      records.push_back({seq(i), types_[i], &docs_[i].root, prevs_[i], sigs_[i]});
    }
  }

  // A payload for record i that was never signed.
  const Value* replacement(std::string_view text) {
    extra_.push_back(std::move(vorn::json::parse(text).value()));
    return &extra_.back().root;
  }

  // Seqs start at 10, so record i has seq 10 + i and findings read 10, 11 and 12. This leaves 0
  // free as a distinct value for an edited seq.
  static std::uint64_t seq(std::size_t i) { return 10 + i; }

  std::vector<ChainedRecord> records;

 private:
  std::vector<Document> docs_;
  std::deque<Document> extra_;  // stable addresses: records point at them
  std::vector<std::string> types_;
  std::vector<std::string> prevs_;
  std::vector<std::string> sigs_;
};

std::vector<std::string> three_payloads() {
  return {R"({"epoch_number":1,"actions_processed":[]})", R"({"epoch_number":2,"note":"b"})",
          R"({"epoch_number":3,"note":"c"})"};
}

using Finding = std::pair<std::uint64_t, MismatchKind>;

// Runs the detailed verifier and cross-checks it: every record must be examined, ok must hold
// exactly when there are no mismatches, and the boolean verify_records must agree. Each mismatch
// must carry the type of the record with its seq. The pairs come back in report order, which the
// tests compare exactly.
std::vector<Finding> findings(const std::vector<ChainedRecord>& records, std::string_view genesis = GENESIS) {
  HmacKey key(KEY);
  auto report = EventChain::verify_records_detailed(key, records, genesis);
  EXPECT_EQ(report.examined, records.size());
  EXPECT_EQ(report.ok, report.mismatches.empty());
  EXPECT_EQ(EventChain::verify_records(key, records, genesis), report.ok);
  std::vector<Finding> out;
  for (const ChainMismatch& m : report.mismatches) {
    // Each finding names the record it is about.
    auto it = std::find_if(records.begin(), records.end(), [&](const ChainedRecord& r) { return r.seq == m.seq; });
    EXPECT_NE(it, records.end());
    if (it != records.end()) {
      EXPECT_EQ(m.type, it->type);
    }
    out.emplace_back(m.seq, m.kind);
  }
  return out;
}

constexpr auto Bad = MismatchKind::BadSignature;
constexpr auto Link = MismatchKind::BrokenLink;

}  // namespace

TEST(VerifyRecords, EmptyListIsOkWhateverTheGenesis) {
  HmacKey key(KEY);
  // An empty list has no first link to compare, so even an empty or non-NFC genesis gives ok.
  for (std::string_view genesis : {std::string_view(), std::string_view(GENESIS), DECOMPOSED}) {
    auto report = EventChain::verify_records_detailed(key, {}, genesis);
    EXPECT_TRUE(report.ok);
    EXPECT_TRUE(report.mismatches.empty());
    EXPECT_EQ(report.examined, 0u);
  }
}

TEST(VerifyRecords, AnIntactChainHasNoFindings) {
  Chain chain(three_payloads());
  EXPECT_TRUE(findings(chain.records).empty());
}

TEST(VerifyRecords, WrongGenesisBreaksOnlyTheFirstLink) {
  Chain chain(three_payloads());
  // Record 10 was signed over the real GENESIS, which is also its stored prev_sig. So only the
  // link from the supplied genesis to that record fails.
  EXPECT_EQ(findings(chain.records, std::string(64, '1')), (std::vector<Finding>{{10, Link}}));
}

TEST(VerifyRecords, WrongKeyFailsEverySignatureButNoLink) {
  Chain chain(three_payloads());
  HmacKey other("chain-test-kez");
  // Links compare stored texts and do not involve the key, so only the three signatures fail.
  auto report = EventChain::verify_records_detailed(other, chain.records, GENESIS);
  ASSERT_EQ(report.mismatches.size(), 3u);
  for (const ChainMismatch& m : report.mismatches) EXPECT_EQ(m.kind, Bad);
}

TEST(VerifyRecords, SwappedRecordsKeepTheirSignaturesButBreakTheirLinks) {
  Chain chain(three_payloads());
  // The order becomes 10, 12, 11. Record 12 names 11's signature but follows 10, and record 11
  // names 10's signature but follows 12. Findings come in list order.
  std::swap(chain.records[1], chain.records[2]);
  EXPECT_EQ(findings(chain.records), (std::vector<Finding>{{12, Link}, {11, Link}}));
}

TEST(VerifyRecords, SwappingTheFirstTwoBreaksEveryLink) {
  Chain chain(three_payloads());
  // The order becomes 11, 10, 12. Record 11 does not name the genesis, record 10 names the genesis
  // but follows 11, and record 12 names 11 but follows 10.
  std::swap(chain.records[0], chain.records[1]);
  EXPECT_EQ(findings(chain.records), (std::vector<Finding>{{11, Link}, {10, Link}, {12, Link}}));
}

TEST(VerifyRecords, AnEditedPayloadIsOneBadSignatureAndNotTheNextLink) {
  Chain chain(three_payloads());
  // Record 12 still links, because its link is compared with record 11's stored signature, which
  // is unchanged.
  chain.records[1].payload = chain.replacement(R"({"epoch_number":2,"note":"B"})");
  EXPECT_EQ(findings(chain.records), (std::vector<Finding>{{11, Bad}}));
}

TEST(VerifyRecords, RespelledNumbersAndKeyOrderStillVerify) {
  Chain chain(three_payloads());
  // Signatures cover the canonical form. 1.0 and 2e0 canonicalise to the signed integers and the
  // reader sorts keys, so spacing, key order and number spelling do not affect verification.
  chain.records[0].payload = chain.replacement(R"({ "actions_processed" : [], "epoch_number" : 1.0 })");
  chain.records[1].payload = chain.replacement(R"({"note":"b","epoch_number":2e0})");
  EXPECT_TRUE(findings(chain.records).empty());
}

TEST(VerifyRecords, OneRecordCanYieldBothFindingsSignatureFirst) {
  Chain chain(three_payloads());
  chain.records[1].payload = chain.replacement(R"({"epoch_number":2,"note":"B"})");
  chain.records[1].prev_sig = GENESIS;
  // Within one record, the signature finding comes before the link finding.
  EXPECT_EQ(findings(chain.records), (std::vector<Finding>{{11, Bad}, {11, Link}}));
}

TEST(VerifyRecords, AFractionalPayloadIsOneBadSignatureAndItsLinkIsNotTested) {
  Chain chain(three_payloads());
  chain.records[1].payload = chain.replacement(R"({"epoch_number":2,"note":"b","share":0.5})");
  // 0.5 cannot be canonicalised, which counts as a bad signature. The record's link is then not
  // tested, so its wrong prev_sig adds no finding.
  chain.records[1].prev_sig = "not the previous signature";
  EXPECT_EQ(findings(chain.records), (std::vector<Finding>{{11, Bad}}));
}

TEST(VerifyRecords, ANonNfcTypeIsABadSignatureWithoutALinkTest) {
  Chain chain(three_payloads());
  // A non-NFC type is handled like the fractional payload: one Bad finding, and the deliberately
  // wrong prev_sig is not tested.
  chain.records[2].type = DECOMPOSED;
  chain.records[2].prev_sig = GENESIS;
  EXPECT_EQ(findings(chain.records), (std::vector<Finding>{{12, Bad}}));
}

TEST(VerifyRecords, LinksCompareTheStoredSignatureEvenWhenItIsBad) {
  Chain chain(three_payloads());
  std::string forged(64, 'a');
  chain.records[0].sig = forged;
  // Record 1 still names the real signature of record 0, not the stored one.
  EXPECT_EQ(findings(chain.records), (std::vector<Finding>{{10, Bad}, {11, Link}}));
  // Matching the forged value mends the link. But prev_sig is part of what record 11 signed, so
  // its signature now fails instead.
  chain.records[1].prev_sig = forged;
  auto after = findings(chain.records);
  EXPECT_EQ(after, (std::vector<Finding>{{10, Bad}, {11, Bad}}));
}

TEST(VerifyRecords, ChangedSeqOrTypeIsABadSignature) {
  Chain chain(three_payloads());
  // The finding is reported under the edited seq 0, not the original 10.
  chain.records[0].seq = 0;
  chain.records[2].type = "Event1";
  EXPECT_EQ(findings(chain.records), (std::vector<Finding>{{0, Bad}, {12, Bad}}));
}

TEST(VerifyRecords, SignaturesMatchOnlyWithTheExactLengthAndCase) {
  Chain chain(three_payloads());
  std::string real(chain.records[2].sig);
  std::string upper = real;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, real);
  // Truncated, shifted, extended, upper-cased and empty signatures are each rejected, so the
  // comparison is exact on length and case.
  for (const std::string& sig : {real.substr(0, 63), real.substr(1), real + "0", upper, std::string()}) {
    chain.records[2].sig = sig;
    EXPECT_EQ(findings(chain.records), (std::vector<Finding>{{12, Bad}})) << sig;
  }
}

// --------------------------------------------------------------------------- seal and binding

namespace {

// Concatenates append_field for each part with no NFC check. This builds message bytes that
// seal_message and bundle_bind_message would refuse to build.
std::string framed(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) append_field(out, p);
  return out;
}

}  // namespace

TEST(SealMessage, FramesTagCountAndHead) {
  // Each field is written as its length, a colon and its text, with no separator. The tag has 17
  // characters, the count 4 becomes 1:4 and "ab" becomes 2:ab. UINT64_MAX has 20 digits, hence 20:
  // before it.
  EXPECT_EQ(seal_message(4, "ab").value(), "17:vorn.chain.seal/11:42:ab");
  EXPECT_EQ(seal_message(0, "").value(), "17:vorn.chain.seal/11:00:");
  EXPECT_EQ(seal_message(UINT64_MAX, "x").value(), "17:vorn.chain.seal/120:184467440737095516151:x");
}

TEST(SealMessage, HeadLengthCountsUtf16Units) {
  // U+1F600 is two units, U+00E9 one, whatever their UTF-8 length.
  EXPECT_EQ(seal_message(1, "\xf0\x9f\x98\x80\xc3\xa9").value(),
            "17:vorn.chain.seal/11:13:\xf0\x9f\x98\x80\xc3\xa9");
}

TEST(BindMessage, FramesEveryFieldInOrder) {
  // Fields in order: the 18-character tag, w, h, 2, g, 4 and hd, each as length:text.
  EXPECT_EQ(bundle_bind_message("w", "h", 2, "g", 4, "hd").value(),
            "18:vorn.bundle.bind/11:w1:h1:21:g1:42:hd");
}

TEST(VerifySeal, AcceptsItsOwnSealOnly) {
  HmacKey key(KEY);
  std::string head(64, 'c');
  // The HMAC is computed with the raw KEY string, the same string the verifying HmacKey is built
  // from.
  std::string sig = hmac_sha256_hex(KEY, seal_message(7, head).value());
  // ChainSeal takes head, signature and count in that order. Changing any one of them, the key, or
  // the signature's length must make verification fail.
  EXPECT_TRUE(EventChain::verify_seal(key, ChainSeal{head, sig, 7}));
  EXPECT_FALSE(EventChain::verify_seal(key, ChainSeal{head, sig, 8}));
  EXPECT_FALSE(EventChain::verify_seal(key, ChainSeal{std::string(64, 'd'), sig, 7}));
  EXPECT_FALSE(EventChain::verify_seal(HmacKey("other"), ChainSeal{head, sig, 7}));
  EXPECT_FALSE(EventChain::verify_seal(key, ChainSeal{head, sig.substr(0, 63), 7}));
  EXPECT_FALSE(EventChain::verify_seal(key, ChainSeal{head, sig + "0", 7}));
}

TEST(VerifySeal, RefusesANonNfcHeadEvenWhenSignedOverItsBytes) {
  EXPECT_EQ(seal_message(1, DECOMPOSED).error(), CanonError::NonNfc);
  // The HMAC is taken over the framed fields with the non-NFC head, so the refusal does not come
  // from a mismatched signature.
  std::string sig = hmac_sha256_hex(KEY, framed({"vorn.chain.seal/1", "1", DECOMPOSED}));
  EXPECT_FALSE(EventChain::verify_seal(HmacKey(KEY), ChainSeal{DECOMPOSED, sig, 1}));
}

TEST(VerifyBinding, AcceptsItsOwnBindingOnly) {
  HmacKey key(KEY);
  std::string hash(64, 'h'), genesis(64, 'g'), head(64, 'e');
  std::string binding = hmac_sha256_hex(KEY, bundle_bind_message("w", hash, 2, genesis, 4, head).value());
  // Each following call changes one input: the world, the first count, genesis replaced by head,
  // the second count, head replaced by genesis, then a truncated and an empty binding.
  EXPECT_TRUE(EventChain::verify_bundle_binding(key, "w", hash, 2, genesis, 4, head, binding));
  EXPECT_FALSE(EventChain::verify_bundle_binding(key, "v", hash, 2, genesis, 4, head, binding));
  EXPECT_FALSE(EventChain::verify_bundle_binding(key, "w", hash, 3, genesis, 4, head, binding));
  EXPECT_FALSE(EventChain::verify_bundle_binding(key, "w", hash, 2, head, 4, head, binding));
  EXPECT_FALSE(EventChain::verify_bundle_binding(key, "w", hash, 2, genesis, 5, head, binding));
  EXPECT_FALSE(EventChain::verify_bundle_binding(key, "w", hash, 2, genesis, 4, genesis, binding));
  EXPECT_FALSE(EventChain::verify_bundle_binding(key, "w", hash, 2, genesis, 4, head, binding.substr(0, 63)));
  EXPECT_FALSE(EventChain::verify_bundle_binding(key, "w", hash, 2, genesis, 4, head, ""));
}

class NonNfcBindingField : public testing::TestWithParam<int> {};

// The parameter picks which of the four text fields is replaced by the decomposed text; the other
// three stay plain.
TEST_P(NonNfcBindingField, IsRefusedEvenWhenSignedOverItsBytes) {
  std::string_view texts[4] = {"w", "h", "g", "e"};
  texts[GetParam()] = DECOMPOSED;
  auto [world, hash, genesis, head] = texts;
  EXPECT_EQ(bundle_bind_message(world, hash, 1, genesis, 2, head).error(), CanonError::NonNfc);
  std::string binding =
      hmac_sha256_hex(KEY, framed({"vorn.bundle.bind/1", world, hash, "1", genesis, "2", head}));
  EXPECT_FALSE(EventChain::verify_bundle_binding(HmacKey(KEY), world, hash, 1, genesis, 2, head, binding));
}

// worldId, stateHash, tailGenesis, head.
INSTANTIATE_TEST_SUITE_P(Fields, NonNfcBindingField, testing::Values(0, 1, 2, 3));
