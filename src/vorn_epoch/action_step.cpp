#include "action_step.hpp"

#include "vorn_ruleset/action.hpp"
#include "vorn_ruleset/names.hpp"

namespace vorn::epoch {

using json::Value;

Result<ActionKind> classify_definition(const Value& definition, std::string_view prefix) {
  std::optional<std::string_view> kind = ruleset::string_field(&definition, "kind");
  if (kind == "check") {
    const Value* check = ruleset::field(&definition, "check");
    if (check == nullptr) return std::unexpected(std::string(prefix) + "check action missing check");
    return ActionKind{ActionKindTag::Check, check};
  }
  if (kind == "mutations") {
    const Value* mutations = ruleset::field(&definition, "mutations");
    if (mutations == nullptr) return std::unexpected(std::string(prefix) + "mutations action missing mutations");
    return ActionKind{ActionKindTag::Mutations, mutations};
  }
  return std::unexpected(std::string(prefix) + "action has unknown kind");
}

Lookup DefinitionCache::find(std::string_view action_id, ActionKind& kind) {
  if (auto it = entries_.find(action_id); it != entries_.end()) {
    kind = it->second.kind;
    return it->second.lookup;
  }
  Entry entry{Lookup::Unknown, {}};
  if (const Value* definition = ruleset::field(ruleset_, action_id)) {
    entry.lookup = Lookup::Invalid;
    if (auto classified = classify_definition(*definition, "")) {
      entry.kind = *classified;
      bool valid = classified->tag == ActionKindTag::Check
                       ? ruleset::validate_check(*classified->payload).has_value()
                       : ruleset::validate_triggered_mutations(*classified->payload).has_value();
      if (valid) entry.lookup = Lookup::Valid;
    }
  }
  // The id views the caller's input document, which outlives the cache.
  entries_.emplace(action_id, entry);
  kind = entry.kind;
  return entry.lookup;
}

std::optional<Resolution> resolve_action(ruleset::World& world, const ActionKind& kind, std::string_view actor,
                                         std::optional<std::string_view> target, math::Pcg32& generator) {
  math::Pcg32 saved = generator;
  Resolution resolution;
  if (kind.tag == ActionKindTag::Check) {
    auto result = ruleset::resolve_check(world, *kind.payload, actor, target, generator);
    if (result) {
      resolution.degree = result->degree;
      resolution.applied = std::move(result->applied);
      return resolution;
    }
  } else {
    auto result = ruleset::apply_trigger_core(world, *kind.payload, actor, target, generator);
    if (result) {
      resolution.degree = "none";
      resolution.applied = std::move(result->applied);
      return resolution;
    }
  }
  generator = saved;
  return std::nullopt;
}

}  // namespace vorn::epoch
