#include "catch_up.hpp"

#include <charconv>

#include "tick_epoch.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_ruleset/limits.hpp"
#include "vorn_ruleset/names.hpp"

namespace vorn::epoch {

namespace {

using json::Value;
using ruleset::field;
using ruleset::MAX_SAFE_INTEGER;

constexpr std::string_view PREFIX = "world-epoch: ";

}  // namespace

Result<CatchUpResult> catch_up_epochs(ruleset::World& world, const CatchUpInput& input) {
  std::int64_t last = as_i64(field(&world.state(), "epoch")).value_or(0);
  std::int64_t pending = 0;
  if (__builtin_sub_overflow(input.current_epoch, last, &pending)) pending = 0;
  CatchUpResult result;
  result.events = "[]";
  if (pending <= 0) {
    VORN_CHECK(check_world_id(input.world_id, PREFIX));
    return result;
  }
  std::int64_t count = input.max_catchup >= pending ? pending : std::max<std::int64_t>(input.max_catchup, 0);

  Value empty = Value::object(world.arena());
  DefinitionCache definitions(input.ruleset);
  TickEpochInput tick{input.max_actions, input.actor_tags, input.world_id, nullptr, input.ruleset, 0};
  result.events.clear();
  result.events.push_back('[');
  for (std::int64_t k = 1; k <= count; ++k) {
    std::int64_t epoch = 0;
    if (__builtin_add_overflow(last, k, &epoch)) break;
    const Value* proposals = field(input.proposals_by_epoch, decimal(epoch));
    tick.proposals = proposals != nullptr && proposals->is_object() ? proposals : &empty;
    tick.epoch_number = epoch;
    if (k != 1) result.events.push_back(',');
    VORN_CHECK(tick_epoch(world, tick, definitions, result.events));
  }
  result.events.push_back(']');
  result.epochs_resolved = count;
  result.epochs_voided = pending - count;
  return result;
}

Result<std::string> catch_up_epochs_from_json(std::string_view input_text) {
  auto parsed = json::parse(input_text, json::Strings::Borrowed);
  if (!parsed) return fail(PREFIX, "bad catchup input json: " + parsed.error());
  const Value& root = parsed->root;
  CatchUpInput input;
  std::optional<std::string_view> world_id = ruleset::string_field(&root, "worldId");
  if (!world_id) return fail(PREFIX, "worldId must be a string");
  input.world_id = *world_id;
  std::optional<std::int64_t> current = as_i64(field(&root, "currentEpoch"));
  if (!current) return fail(PREFIX, "currentEpoch must be an integer");
  if (*current > MAX_SAFE_INTEGER || *current < -MAX_SAFE_INTEGER) {
    return fail(PREFIX, "currentEpoch must be a JS-safe integer");
  }
  input.current_epoch = *current;
  std::optional<std::int64_t> max_catchup = as_i64(field(&root, "maxCatchup"));
  if (!max_catchup) return fail(PREFIX, "maxCatchup must be an integer");
  if (*max_catchup < 0 || *max_catchup > MAX_SAFE_INTEGER) {
    return fail(PREFIX, "maxCatchup must be a non-negative JS-safe integer");
  }
  input.max_catchup = *max_catchup;
  Value state = Value::null();
  if (const Value* given = field(&root, "state")) state = *given;
  if (std::optional<std::int64_t> epoch = as_i64(field(&state, "epoch"));
      epoch && (*epoch > MAX_SAFE_INTEGER || *epoch < -MAX_SAFE_INTEGER)) {
    return fail(PREFIX, "state.epoch must be a JS-safe integer");
  }
  VORN_TRY(max_actions, parse_max_actions(root));
  input.max_actions = max_actions;
  input.ruleset = field(&root, "ruleset");
  input.proposals_by_epoch = field(&root, "proposalsByEpoch");
  input.actor_tags = parse_actor_tags(root);

  ruleset::World world(state, parsed->arena);
  VORN_TRY(result, catch_up_epochs(world, input));

  return write_result(input_text.size(),
                      {{"epochsResolved", decimal(result.epochs_resolved)},
                       {"epochsVoided", decimal(result.epochs_voided)},
                       {"events", result.events}},
                      world.state());
}

}  // namespace vorn::epoch
