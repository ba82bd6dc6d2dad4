/*
 * Reads the resume call's parameters and single tail records out of a parsed document. Each
 * required field is checked in a fixed order, and the first one that is absent, of the wrong kind
 * or out of range fails with its own message. The results hold views and pointers into that
 * document, so they stay usable only while it does.
 */
#include "bundle.hpp"

#include "messages.hpp"
#include "vorn_epoch/tick_epoch.hpp"
#include "vorn_ruleset/limits.hpp"
#include "vorn_json/input.hpp"

namespace vorn::session {

namespace {

using json::Value;
using json::field;
using json::string_field;

}  // namespace

Result<events::ChainedRecord> parse_record(const Value& value) {
  events::ChainedRecord record;
  const Value* seq = field(&value, "seq");
  // seq must be stored as an unsigned integer; any other kind, or its absence, fails before the
  // remaining fields are looked at.
  if (seq == nullptr || seq->kind() != json::Kind::UInt) return fail(msg::RECORD_WITHOUT_SEQ);
  record.seq = seq->as_uint();
  std::optional<std::string_view> type = string_field(&value, "type");
  if (!type) return fail(msg::RECORD_WITHOUT_TYPE);
  record.type = *type;
  // payload may be of any kind; only its absence fails.
  record.payload = field(&value, "payload");
  if (record.payload == nullptr) return fail(msg::RECORD_WITHOUT_PAYLOAD);
  std::optional<std::string_view> prev_sig = string_field(&value, "prevSig");
  if (!prev_sig) return fail(msg::RECORD_WITHOUT_PREV_SIG);
  record.prev_sig = *prev_sig;
  std::optional<std::string_view> sig = string_field(&value, "sig");
  if (!sig) return fail(msg::RECORD_WITHOUT_SIG);
  record.sig = *sig;
  return record;
}

Result<ResumeInput> read_resume_input(const Value& root) {
  ResumeInput input;
  std::optional<std::string_view> key = string_field(&root, "key");
  if (!key) return fail(msg::MISSING_KEY);
  input.key = *key;
  input.bundle = field(&root, "bundle");
  if (input.bundle == nullptr) return fail(msg::MISSING_BUNDLE);
  std::optional<std::int64_t> current = json::as_i64(field(&root, "currentEpoch"));
  if (!current) return fail(msg::MISSING_CURRENT_EPOCH);
  // The range is symmetric: MAX_SAFE_INTEGER and its negation both pass, and anything beyond
  // either end fails.
  if (*current > MAX_SAFE_INTEGER || *current < -MAX_SAFE_INTEGER) {
    return fail(msg::CURRENT_EPOCH_NOT_SAFE);
  }
  input.catch_up.current_epoch = *current;
  std::optional<std::int64_t> max_catchup = json::as_i64(field(&root, "maxCatchup"));
  if (!max_catchup) return fail(msg::MISSING_MAX_CATCHUP);
  // A maxCatchup of -1 fails here, while 0 is accepted.
  if (*max_catchup < 0 || *max_catchup > MAX_SAFE_INTEGER) {
    return fail(msg::MAX_CATCHUP_NOT_SAFE);
  }
  input.catch_up.max_catchup = *max_catchup;
  // ruleset and proposalsByEpoch are taken as they are, null pointers when absent, with no check
  // here.
  input.catch_up.rules.ruleset = field(&root, "ruleset");
  input.catch_up.proposals_by_epoch = field(&root, "proposalsByEpoch");
  input.catch_up.rules.actor_tags = epoch::read_actor_tags(root);
  VORN_TRY(max_actions, epoch::read_bound(root, "maxActions", msg::PREFIX));
  input.catch_up.rules.max_actions = max_actions;
  // An absent or null expectedWorldId means resume does no world check later. A present one of any
  // kind other than string fails at once with the mismatch message, before the bundle is read.
  if (const Value* expected = field(&root, "expectedWorldId"); expected != nullptr && !expected->is_null()) {
    if (!expected->is_string()) {
      return fail(msg::WORLD_MISMATCH);
    }
    input.expected_world_id = expected->as_string();
  }
  return input;
}

}  // namespace vorn::session
