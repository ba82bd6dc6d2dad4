/*
 * Resumes a suspended world from a bundle. It first checks the bundle's fields, the snapshot's
 * state hash, the chain seal, the binding of the bundle's parts, the tail's head and length, and
 * the tail records' chain, all under one HMAC key. It then replays the tail's recorded mutations
 * onto the working state taken from the snapshot and lets the epoch catch-up run from there.
 * Numbers are settled to integers only after the hash and signatures have been checked over the
 * values as received. resume_from_json parses the text, runs resume and writes the result document
 * with the final state.
 */
#include "resume.hpp"

#include <cmath>
#include <vector>

#include "messages.hpp"
#include "vorn_base/decimal.hpp"
#include "vorn_epoch/catch_up.hpp"
#include "vorn_events/chain.hpp"
#include "vorn_events/hmac.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_json/result_text.hpp"
#include "vorn_json/writer.hpp"
#include "vorn_ruleset/limits.hpp"
#include "vorn_json/input.hpp"
#include "vorn_ruleset/rule_tree.hpp"
#include "vorn_ruleset/working_state.hpp"
#include "vorn_snapshot/state_hash.hpp"
#include "vorn_text/tags.hpp"

namespace vorn::session {

namespace {

using json::Value;
using json::field;
using json::string_field;

// Signatures and the state hash cover canonical text, where 30, 30.0 and
// 3e1 are one number. After verification, resume works on exactly what was
// signed: every whole double becomes the integer it stands for (the
// canonical form already refused fractions and unsafe magnitudes), so a
// re-spelled bundle resumes to the same bytes as the honest one.
void settle_signed_numbers(Value& value) {
  // Recurses through arrays and objects, changing values in place. For example, 30.0 becomes the
  // integer 30, while 1.5, or a whole double beyond MAX_SAFE_INTEGER in magnitude, stays a double.
  switch (value.kind()) {
    case json::Kind::Double: {
      double d = value.as_double();
      if (std::fabs(d) <= static_cast<double>(MAX_SAFE_INTEGER) && d == std::trunc(d)) {
        value = Value::integer(static_cast<std::int64_t>(d));
      }
      return;
    }
    case json::Kind::Array:
      for (Value& item : value.items()) settle_signed_numbers(item);
      return;
    case json::Kind::Object:
      for (json::Member& m : value.members()) settle_signed_numbers(m.value);
      return;
    default: return;
  }
}

// A missing or non-array list gives an empty vector, and non-string items are dropped, so they
// disappear from any array rebuilt from the result.
std::vector<std::string_view> string_elements(const Value* list) {
  std::vector<std::string_view> out;
  if (list != nullptr && list->is_array()) {
    for (const Value& t : list->items()) {
      if (t.is_string()) out.push_back(t.as_string());
    }
  }
  return out;
}

// A record with a malformed field is skipped silently, since replay never fails. The entities
// object and the target entity are created before the op is read, so every record with a target,
// applied to an object state, leaves that entity present.
void replay_mutation(Value& result, const Value& m, json::Arena& arena) {
  std::optional<std::string_view> target = string_field(&m, "target");
  if (!target || !result.is_object()) return;
  std::string_view op = string_field(&m, "op").value_or("");
  Value* entities = result.find("entities");
  if (entities == nullptr) entities = &result.set(arena, "entities", Value::object(arena));
  if (!entities->is_object()) return;
  entities->enable_index(arena);  // a long tail looks entities up by id many times
  Value* entity = entities->find(*target);
  if (entity == nullptr) {
    entity = &entities->set(arena, *target, ruleset::new_entity(arena));
  }
  if (!entity->is_object()) return;
  // For remove_tag, every string equal to the tag is dropped and every other item, string or not,
  // is kept in order. The entity gets a new array rather than an edited one, and nothing happens
  // when it has no tags array.
  std::optional<std::string_view> tag = string_field(&m, "tag");
  // Replay keeps its own rules for each op; only the names are shared.
  if (op == ruleset::name_of(ruleset::MutationOp::RemoveTag)) {
    const Value* tags = entity->find("tags");
    if (!tag || tags == nullptr || !tags->is_array()) return;
    std::vector<Value> kept;
    for (const Value& t : tags->items()) {
      if (!(t.is_string() && t.as_string() == *tag)) kept.push_back(t);
    }
    entity->set(arena, "tags", Value::array(arena, kept));
    return;
  }
  // For add_tag, the existing string tags plus the new one go through normalize_tags, and its
  // output becomes the whole tags array.
  if (op == ruleset::name_of(ruleset::MutationOp::AddTag)) {
    if (!tag) return;
    std::vector<std::string_view> tags = string_elements(entity->find("tags"));
    tags.push_back(*tag);
    std::vector<Value> items;
    for (std::string_view t : text::normalize_tags(tags)) items.push_back(Value::string_view_of(t));
    entity->set(arena, "tags", Value::array(arena, items));
    return;
  }
  // Any other op, including a missing one read as empty text, sets properties[property] to next.
  // For example, property "hp" with next 5 makes properties.hp 5, creating properties when it is
  // absent.
  std::optional<std::string_view> property = string_field(&m, "property");
  const Value* next = field(&m, "next");
  if (!property || next == nullptr) return;
  Value* properties = entity->find("properties");
  if (properties == nullptr) properties = &entity->set(arena, "properties", Value::object(arena));
  if (!properties->is_object()) return;
  // Values are never changed in place, so the record's value can be shared.
  properties->set(arena, *property, *next);
}

}  // namespace

// Actions without a mutations_applied array are skipped. epoch_number, when present, is stored as
// epoch whatever its kind, after all of the event's mutations.
void replay_epoch_event(Value& state, const Value& payload, json::Arena& arena) {
  if (const Value* actions = field(&payload, "actions_processed"); actions != nullptr && actions->is_array()) {
    for (const Value& action : actions->items()) {
      const Value* applied = field(&action, "mutations_applied");
      if (applied == nullptr || !applied->is_array()) continue;
      for (const Value& m : applied->items()) replay_mutation(state, m, arena);
    }
  }
  if (const Value* epoch = field(&payload, "epoch_number"); epoch != nullptr && state.is_object()) {
    state.set(arena, "epoch", *epoch);
  }
}

// The first failing check returns before state_out is touched.
Result<ResumeOutput> resume(const ResumeInput& input, json::Arena& arena, Value& state_out) {
  const Value* bundle = input.bundle;
  if (input.expected_world_id) {
    std::optional<std::string_view> world = string_field(bundle, "worldId");
    if (!world || *world != *input.expected_world_id) return fail(msg::WORLD_MISMATCH);
  }
  const Value* snapshot = field(bundle, "snapshot");
  if (snapshot == nullptr) return fail(msg::MISSING_SNAPSHOT);
  const Value* state = field(snapshot, "state");
  if (state == nullptr) return fail(msg::MISSING_STATE);
  std::optional<std::string_view> state_hash = string_field(snapshot, "stateHash");
  if (!state_hash) return fail(msg::MISSING_STATE_HASH);
  const Value* chain_tail = field(bundle, "chainTail");
  // An absent or null chainTail counts as an empty tail.
  if (chain_tail != nullptr && !chain_tail->is_null() && !chain_tail->is_array()) {
    return fail(msg::TAIL_NOT_ARRAY);
  }
  const Value* entities = field(state, "entities");
  if (entities == nullptr || !entities->is_object()) {
    return fail(msg::ENTITIES_NOT_OBJECT);
  }

  events::HmacKey key(input.key);  // one key schedule for every check below
  // The hash is taken over the state as received, before any number is settled.
  auto hash = snapshot::world_state_hash(key, *state);
  if (!hash) return fail(msg::HASH_FAILED, events::canon_error_name(hash.error()));
  if (!events::constant_time_equal(*hash, *state_hash)) {
    return fail(msg::CORRUPTED_SNAPSHOT);
  }

  Value working = *state;  // the input document belongs to this call
  settle_signed_numbers(working);
  // An absent worldId or tailGenesis becomes empty text for the binding check.
  std::string_view world_id = string_field(bundle, "worldId").value_or("");
  std::string_view tail_genesis = string_field(bundle, "tailGenesis").value_or("");
  std::span<const Value> tail = chain_tail != nullptr ? chain_tail->items() : std::span<const Value>{};

  const Value* seal_value = field(bundle, "seal");
  if (seal_value == nullptr || !seal_value->is_object()) return fail(msg::NO_SEAL);
  const Value* count = field(seal_value, "count");
  std::optional<std::string_view> head = string_field(seal_value, "head");
  std::optional<std::string_view> sig = string_field(seal_value, "sig");
  if (count == nullptr || count->kind() != json::Kind::UInt || !head || !sig) return fail(msg::BAD_SEAL);
  events::ChainSeal seal{*head, *sig, count->as_uint()};
  if (!events::EventChain::verify_seal(key, seal)) return fail(msg::BAD_SEAL);

  // Any kind other than an unsigned integer fails, as does a value above MAX_SAFE_INTEGER.
  const Value* index = field(snapshot, "eventIndex");
  if (index == nullptr || index->kind() != json::Kind::UInt ||
      index->as_uint() > static_cast<std::uint64_t>(MAX_SAFE_INTEGER)) {
    return fail(msg::BAD_EVENT_INDEX);
  }
  std::uint64_t event_index = index->as_uint();

  std::string_view binding = string_field(bundle, "binding").value_or("");
  if (!events::EventChain::verify_bundle_binding(key, world_id, *state_hash, event_index, tail_genesis, seal.count,
                                                 seal.head, binding)) {
    return fail(msg::BAD_BINDING);
  }

  // With an empty tail the bundle's own tailGenesis must be the head: a
  // missing one is not defaulted here.
  std::optional<std::string_view> last_sig =
      tail.empty() ? string_field(bundle, "tailGenesis") : string_field(&tail.back(), "sig");
  if (!last_sig || !events::constant_time_equal(*last_sig, seal.head)) return fail(msg::BAD_HEAD);

  // For example, a seal count of 10 with eventIndex 7 passes only with exactly 3 tail records.
  if (event_index + tail.size() != seal.count) {
    return fail(msg::tail_length_mismatch(seal.count, event_index, tail.size()));
  }

  // Records are parsed in tail order, and the first malformed one fails the whole resume with its
  // parse_record message.
  if (!tail.empty()) {
    std::vector<events::ChainedRecord> records;
    records.reserve(tail.size());
    for (const Value& element : tail) {
      VORN_TRY(record, parse_record(element));
      records.push_back(record);
    }
    if (!events::EventChain::verify_records(key, records, tail_genesis)) {
      return fail(msg::TAIL_TAMPERED);
    }
    // Payloads are settled only after verify_records has checked the signatures over them as
    // received. The records' payload pointers refer to these same values, so the replay below sees
    // the settled numbers.
    for (Value& element : chain_tail->items()) {
      if (Value* payload = element.is_object() ? element.find("payload") : nullptr) settle_signed_numbers(*payload);
    }
    for (const events::ChainedRecord& record : records) replay_epoch_event(working, *record.payload, arena);
  }

  // A missing or non-integer epoch counts as 0. With currentEpoch 5 and a replayed epoch of 7, the
  // resume fails here.
  std::int64_t state_epoch = json::as_i64(field(&working, "epoch")).value_or(0);
  if (input.catch_up.current_epoch < state_epoch) return fail(msg::TIME_TRAVEL);

  // catch_up_epochs changes working in place through this wrapper.
  ruleset::WorkingState world(working, arena);
  epoch::CatchUpInput catch_up = input.catch_up;
  // The catch-up gets the bundle's world id, which is empty when the bundle has none.
  catch_up.rules.world_id = world_id;
  epoch::DefinitionCache definitions(catch_up.rules.ruleset);
  VORN_TRY(caught_up, epoch::catch_up_epochs(world, catch_up, definitions));
  // Only reached on success, so a failed catch-up leaves state_out as the caller gave it.
  state_out = working;
  return ResumeOutput{.world_id = world_id,
                      .new_events = std::move(caught_up.events),
                      .epochs_resolved = caught_up.epochs_resolved,
                      .epochs_voided = caught_up.epochs_voided};
}

Result<std::string> resume_from_json(std::string_view input_text) {
  auto parsed = json::parse(input_text, json::Strings::Borrowed);
  if (!parsed) return fail(msg::BAD_INPUT_JSON, parsed.error());
  VORN_TRY(input, read_resume_input(parsed->root));
  Value state;
  VORN_TRY(output, resume(input, parsed->arena, state));

  // The world id goes to write_result already quoted as a JSON string, while the counts go as
  // decimal text.
  std::string world_id;
  json::append_quoted(output.world_id, world_id);
  return json::write_result(input_text.size(),
                            {{"epochsResolved", decimal(output.epochs_resolved)},
                             {"epochsVoided", decimal(output.epochs_voided)},
                             {"newEvents", output.new_events}},
                            &state, {{"worldId", world_id}});
}

}  // namespace vorn::session
