/*
 * Compiles action definitions from the ruleset document into a check or a mutation list and
 * resolves them on a working world. classify_definition picks the branch from "kind", and
 * compile_definition compiles the chosen payload. The linter entry and DefinitionCache both go
 * through compile_definition, so a tick and the linter report the same message.
 * DefinitionCache::find compiles an id the first time it is asked for and remembers the outcome,
 * valid or invalid. resolve_action runs a valid action with the tick's generator and rewinds the
 * generator when resolution fails.
 */
#include "action_step.hpp"

#include "messages.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_ruleset/action.hpp"
#include "vorn_json/input.hpp"

namespace vorn::epoch {

using json::Value;

Result<ActionKind> classify_definition(const Value& definition, std::string_view prefix) {
  // A missing or non-string "kind" gives nullopt, which equals neither literal and so falls
  // through to the unknown-kind error.
  std::optional<std::string_view> kind = json::string_field(&definition, "kind");
  if (kind == "check") {
    const Value* check = json::field(&definition, "check");
    if (check == nullptr) return std::unexpected(std::string(prefix) + "check action missing check");
    return ActionKind{ActionKindTag::Check, check};
  }
  if (kind == "mutations") {
    const Value* mutations = json::field(&definition, "mutations");
    if (mutations == nullptr) return std::unexpected(std::string(prefix) + "mutations action missing mutations");
    return ActionKind{ActionKindTag::Mutations, mutations};
  }
  return std::unexpected(std::string(prefix) + "action has unknown kind");
}

Result<CompiledAction> compile_definition(const Value& definition, std::string_view prefix) {
  VORN_TRY(kind, classify_definition(definition, prefix));
  // Classification yields only these two tags, so anything that is not Check is compiled as
  // mutations.
  if (kind.tag == ActionKindTag::Check) {
    VORN_TRY(check, ruleset::compile_check(*kind.payload));
    return CompiledAction{std::move(check)};
  }
  VORN_TRY(mutations, ruleset::compile_triggered_mutations(*kind.payload));
  return CompiledAction{std::move(mutations)};
}

Result<std::optional<std::string>> validate_definition_from_json(std::string_view text) {
  // Only unparseable text is an error of the call. A definition that fails to compile is a success
  // carrying its message: {"kind":"x"} gives "world-epoch: action has unknown kind".
  VORN_TRY(definition, json::parse_argument(text, "definition"));
  auto compiled = compile_definition(definition.root, msg::PREFIX);
  if (compiled) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(compiled.error())};
}

Lookup DefinitionCache::find(std::string_view action_id, const CompiledAction*& action) {
  auto it = entries_.find(action_id);
  if (it == entries_.end()) {
    // A ruleset that is null or not an object makes every id unknown.
    const json::Member* definition =
        ruleset_ != nullptr && ruleset_->is_object() ? ruleset_->find_member(action_id) : nullptr;
    // Unknown ids are not kept: a miss costs one search, and the cache may
    // outlive the text the id came from (a resident world keeps it).
    if (definition == nullptr) return Lookup::Unknown;
    // Starts as Invalid so that a compile failure is cached too: later lookups of the same id
    // report invalid without compiling again.
    Entry entry{.lookup = Lookup::Invalid, .action = std::nullopt};
    if (auto compiled = compile_definition(definition->value, "")) {
      entry.lookup = Lookup::Valid;
      entry.action = std::move(*compiled);
    }
    // Keyed by the ruleset's own key text, which lives as long as the ruleset.
    it = entries_.emplace(definition->key, std::move(entry)).first;
  }
  // Null for invalid entries. For valid ones it points into the map node, which unordered_map
  // keeps in place when later entries are inserted.
  action = it->second.action ? &*it->second.action : nullptr;
  return it->second.lookup;
}

std::optional<Resolution> resolve_action(ruleset::WorkingState& world, const CompiledAction& action,
                                         std::string_view actor,
                                         std::optional<std::string_view> target, math::Pcg32& generator) {
  // Copied before anything draws, so a failed resolution can restore the generator, its step count
  // included.
  math::Pcg32 saved = generator;
  Resolution resolution;
  if (const auto* check = std::get_if<ruleset::CompiledCheck>(&action)) {
    auto result = ruleset::resolve_check(world, *check, actor, target, generator);
    if (result) {
      resolution.degree = result->degree;
      resolution.applied = std::move(result->applied);
      return resolution;
    }
  } else {
    auto result = ruleset::apply_trigger_core(world, std::get<ruleset::CompiledMutations>(action), actor, target,
                                              generator);
    if (result) {
      // Mutation actions roll no check, so their degree is the fixed text "none".
      resolution.degree = "none";
      resolution.applied = std::move(result->applied);
      return resolution;
    }
  }
  generator = saved;
  return std::nullopt;
}

}  // namespace vorn::epoch
