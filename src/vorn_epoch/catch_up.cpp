/*
 * Advances a world across the epochs it missed, from the state's recorded epoch up to the input's
 * current epoch, by running tick_epoch once per epoch on one working state. The input is parsed
 * and read first. catch_up_epochs then looks up each epoch's proposals by its decimal number and
 * appends every tick's event to one JSON array, noting where each event lies. At most maxCatchup
 * epochs are ticked, and the rest of the gap is reported as voided. One DefinitionCache is shared
 * across all the epochs, so each action id is compiled at most once per call.
 */
#include "catch_up.hpp"

#include "messages.hpp"
#include "tick_epoch.hpp"
#include "vorn_base/decimal.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_json/result_text.hpp"
#include "vorn_ruleset/limits.hpp"
#include "vorn_json/input.hpp"

namespace vorn::epoch {

namespace {

using json::Value;
using json::field;

}  // namespace

Result<CatchUpResult> catch_up_epochs(ruleset::WorkingState& world, const CatchUpInput& input,
                                      DefinitionCache& definitions) {
  // A state with no integer "epoch" counts as epoch 0.
  std::int64_t last = json::as_i64(field(&world.state(), "epoch")).value_or(0);
  std::int64_t pending = 0;
  // If the difference overflows int64, nothing is treated as pending.
  if (__builtin_sub_overflow(input.current_epoch, last, &pending)) pending = 0;
  CatchUpResult result;
  result.events = "[]";
  // When the world is current or ahead, no tick runs. The world id check that run_tick would make
  // is made here instead, so a non-NFC id still fails. The events stay "[]" and both counts stay
  // 0.
  if (pending <= 0) {
    VORN_CHECK(check_world_id(input.rules.world_id, msg::PREFIX));
    return result;
  }
  // Example: last 10, current 15 and maxCatchup 3 give pending 5 and count 3. Epochs 11 to 13 are
  // resolved and 2 are voided.
  std::int64_t count = input.max_catchup >= pending ? pending : std::max<std::int64_t>(input.max_catchup, 0);

  // An epoch whose proposals are missing or not an object still ticks against this empty object,
  // so its event is written and the state's epoch still advances.
  Value empty = Value::object(world.arena());
  result.events.clear();
  result.events.push_back('[');
  for (std::int64_t k = 1; k <= count; ++k) {
    std::int64_t epoch = 0;
    // Stops rather than wrap past the int64 range.
    if (__builtin_add_overflow(last, k, &epoch)) break;
    // Each epoch's proposals are keyed by its number in decimal text, so epoch 11 reads the member
    // "11".
    const Value* proposals = field(input.proposals_by_epoch, decimal(epoch));
    if (proposals == nullptr || !proposals->is_object()) proposals = &empty;
    if (k != 1) result.events.push_back(',');
    // The start is taken after the separating comma, so each span covers exactly one event's text.
    std::size_t start = result.events.size();
    VORN_CHECK(tick_epoch(world, input.rules, epoch, proposals, definitions, result.events));
    result.event_spans.emplace_back(start, result.events.size() - start);
  }
  result.events.push_back(']');
  result.epochs_resolved = count;
  result.epochs_voided = pending - count;
  return result;
}

Result<void> check_catch_up_state(const Value& state) {
  if (std::optional<std::int64_t> epoch = json::as_i64(field(&state, "epoch"));
      epoch && (*epoch > MAX_SAFE_INTEGER || *epoch < -MAX_SAFE_INTEGER)) {
    return fail(msg::PREFIX, msg::STATE_EPOCH_NOT_SAFE);
  }
  return {};
}

Result<CatchUpInput> read_catch_up_input(const Value& root, const Value& state) {
  CatchUpInput input;
  std::optional<std::string_view> world_id = json::string_field(&root, "worldId");
  if (!world_id) return fail(msg::PREFIX, msg::WORLD_ID_NOT_STRING);
  input.rules.world_id = *world_id;
  std::optional<std::int64_t> current = json::as_i64(field(&root, "currentEpoch"));
  if (!current) return fail(msg::PREFIX, msg::CURRENT_EPOCH_NOT_INTEGER);
  if (*current > MAX_SAFE_INTEGER || *current < -MAX_SAFE_INTEGER) {
    return fail(msg::PREFIX, msg::CURRENT_EPOCH_NOT_SAFE);
  }
  input.current_epoch = *current;
  std::optional<std::int64_t> max_catchup = json::as_i64(field(&root, "maxCatchup"));
  if (!max_catchup) return fail(msg::PREFIX, msg::MAX_CATCHUP_NOT_INTEGER);
  // maxCatchup 0 is accepted; every pending epoch is then voided.
  if (*max_catchup < 0 || *max_catchup > MAX_SAFE_INTEGER) return fail(msg::PREFIX, msg::MAX_CATCHUP_NOT_SAFE);
  input.max_catchup = *max_catchup;
  VORN_CHECK(check_catch_up_state(state));
  VORN_TRY(max_actions, read_bound(root, "maxActions", msg::PREFIX));
  input.rules.max_actions = max_actions;
  // Neither member is type-checked here. A non-object ruleset makes every action unknown, and any
  // epoch entry that is missing or not an object is replaced by an empty one.
  input.rules.ruleset = field(&root, "ruleset");
  input.proposals_by_epoch = field(&root, "proposalsByEpoch");
  input.rules.actor_tags = read_actor_tags(root);
  return input;
}

std::string write_catch_up_result(std::size_t input_size, const CatchUpResult& result, const Value* state) {
  return json::write_result(input_size,
                            {{"epochsResolved", decimal(result.epochs_resolved)},
                             {"epochsVoided", decimal(result.epochs_voided)},
                             {"events", result.events}},
                            state);
}

Result<std::string> catch_up_epochs_from_json(std::string_view input_text) {
  VORN_TRY(parsed, parse_input(input_text, CATCH_UP_INPUT));
  // The state is taken before the other members are read, because read_catch_up_input checks its
  // epoch partway through its own checks.
  Value state = starting_state(parsed.root, CATCH_UP_INPUT);
  VORN_TRY(input, read_catch_up_input(parsed.root, state));
  // The world builds new values in the parsed document's arena, which stays alive here until the
  // result text is written.
  ruleset::WorkingState world(state, parsed.arena);
  DefinitionCache definitions(input.rules.ruleset);
  VORN_TRY(result, catch_up_epochs(world, input, definitions));
  return write_catch_up_result(input_text.size(), result, &world.state());
}

}  // namespace vorn::epoch
