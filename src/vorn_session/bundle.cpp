#include "bundle.hpp"

#include "vorn_epoch/action_step.hpp"
#include "vorn_ruleset/limits.hpp"
#include "vorn_ruleset/names.hpp"

namespace vorn::session {

namespace {

using json::Value;
using ruleset::field;
using ruleset::MAX_SAFE_INTEGER;
using ruleset::string_field;

}  // namespace

Result<events::ChainedRecord> parse_record(const Value& value) {
  events::ChainedRecord record;
  const Value* seq = field(&value, "seq");
  if (seq == nullptr || seq->kind() != json::Kind::UInt) return fail("record missing seq");
  record.seq = seq->as_uint();
  std::optional<std::string_view> type = string_field(&value, "type");
  if (!type) return fail("record missing type");
  record.type = *type;
  record.payload = field(&value, "payload");
  if (record.payload == nullptr) return fail("record missing payload");
  std::optional<std::string_view> prev_sig = string_field(&value, "prevSig");
  if (!prev_sig) return fail("record missing prevSig");
  record.prev_sig = *prev_sig;
  std::optional<std::string_view> sig = string_field(&value, "sig");
  if (!sig) return fail("record missing sig");
  record.sig = *sig;
  return record;
}

Result<ResumeInput> read_resume_input(const Value& root) {
  ResumeInput input;
  std::optional<std::string_view> key = string_field(&root, "key");
  if (!key) return fail("world-session: missing key");
  input.key = *key;
  input.bundle = field(&root, "bundle");
  if (input.bundle == nullptr) return fail("world-session: missing bundle");
  std::optional<std::int64_t> current = epoch::as_i64(field(&root, "currentEpoch"));
  if (!current) return fail("world-session: missing currentEpoch");
  if (*current > MAX_SAFE_INTEGER || *current < -MAX_SAFE_INTEGER) {
    return fail("world-session: currentEpoch must be a JS-safe integer");
  }
  input.current_epoch = *current;
  std::optional<std::int64_t> max_catchup = epoch::as_i64(field(&root, "maxCatchup"));
  if (!max_catchup) return fail("world-session: missing maxCatchup");
  if (*max_catchup < 0 || *max_catchup > MAX_SAFE_INTEGER) {
    return fail("world-session: maxCatchup must be a non-negative JS-safe integer");
  }
  input.max_catchup = static_cast<std::uint64_t>(*max_catchup);
  input.ruleset = field(&root, "ruleset");
  input.proposals_by_epoch = field(&root, "proposalsByEpoch");
  if (const Value* tags = field(&root, "actorTags"); tags != nullptr && tags->is_array()) {
    for (const Value& t : tags->items()) {
      if (t.is_string()) input.actor_tags.push_back(t.as_string());
    }
  }
  if (const Value* bound = field(&root, "maxActions"); bound != nullptr && !bound->is_null()) {
    if (bound->kind() != json::Kind::UInt || bound->as_uint() > static_cast<std::uint64_t>(MAX_SAFE_INTEGER)) {
      return fail("world-session: maxActions must be a non-negative JS-safe integer");
    }
    input.max_actions = bound->as_uint();
  }
  if (const Value* expected = field(&root, "expectedWorldId"); expected != nullptr && !expected->is_null()) {
    if (!expected->is_string()) {
      return fail(
          "world-session: bundle worldId does not match expectedWorldId (cross-world or cross-path bundle rejected)");
    }
    input.expected_world_id = expected->as_string();
  }
  return input;
}

}  // namespace vorn::session
