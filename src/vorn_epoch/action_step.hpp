#pragma once
// The step both ticks share: look up an action definition, classify and
// compile it (once per ruleset: the outcome depends only on the definition),
// and resolve it on the tick's working world with the tick's generator.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vorn_base/result.hpp"
#include "vorn_json/value.hpp"
#include "vorn_math/pcg32.hpp"
#include "vorn_ruleset/mutation.hpp"
#include "vorn_ruleset/rule_tree.hpp"
#include "vorn_ruleset/working_state.hpp"
#include "vorn_text/keyed_hash.hpp"

namespace vorn::epoch {

enum class ActionKindTag : std::uint8_t { Check, Mutations };

struct ActionKind {
  ActionKindTag tag;
  const json::Value* payload;  // the "check" or the "mutations" value
};

// "kind" compared byte for byte; a present payload of any type classifies.
[[nodiscard]] Result<ActionKind> classify_definition(const json::Value& definition, std::string_view prefix);

using CompiledAction = std::variant<ruleset::CompiledCheck, ruleset::CompiledMutations>;

// One definition compiled alone, as a tick compiles it before resolving
// anything: the message is what a tick records as "invalid_action".
[[nodiscard]] Result<CompiledAction> compile_definition(const json::Value& definition, std::string_view prefix);
// Its text form, for the ruleset linter: "bad definition json: ..." when the
// text is not one JSON value; else the definition's message, or none.
[[nodiscard]] Result<std::optional<std::string>> validate_definition_from_json(std::string_view text);

enum class Lookup : std::uint8_t { Valid, Unknown, Invalid };

// Definitions of one ruleset, compiled at most once each. Holds views into
// the ruleset's document, never into a caller's text. `action` is set for a
// valid definition and stays valid as long as the cache.
class DefinitionCache {
 public:
  explicit DefinitionCache(const json::Value* ruleset) : ruleset_(ruleset) {}
  [[nodiscard]] Lookup find(std::string_view action_id, const CompiledAction*& action);

 private:
  struct Entry {
    Lookup lookup;
    std::optional<CompiledAction> action;
  };
  const json::Value* ruleset_;
  std::unordered_map<std::string_view, Entry, text::TextHash> entries_;
};

struct Resolution {
  std::string_view degree;
  std::vector<ruleset::AppliedMutation> applied;
};

// Resolves one validated action as a transaction on the world. On failure
// the world is untouched and the generator is put back where it was, so
// later actors draw as if this one had been rejected up front.
[[nodiscard]] std::optional<Resolution> resolve_action(ruleset::WorkingState& world, const CompiledAction& action,
                                                       std::string_view actor, std::optional<std::string_view> target,
                                                       math::Pcg32& generator);

}  // namespace vorn::epoch
