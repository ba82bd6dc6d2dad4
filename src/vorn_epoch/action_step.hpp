#pragma once
// The step both ticks share: look up an action definition, classify and
// validate it (once per call: the outcome depends only on the definition),
// resolve it on the tick's working world with the tick's generator, and
// write what it applied.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn_json/result.hpp"
#include "vorn_json/sink.hpp"
#include "vorn_json/value.hpp"
#include "vorn_math/pcg32.hpp"
#include "vorn_ruleset/mutation.hpp"
#include "vorn_ruleset/world.hpp"

namespace vorn::epoch {

enum class ActionKindTag : std::uint8_t { Check, Mutations };

struct ActionKind {
  ActionKindTag tag;
  const json::Value* payload;  // the "check" or the "mutations" value
};

// "kind" compared byte for byte; a present payload of any type classifies.
[[nodiscard]] Result<ActionKind> classify_definition(const json::Value& definition, std::string_view prefix);

enum class Lookup : std::uint8_t { Valid, Unknown, Invalid };

// Definitions of one ruleset, classified and validated at most once each.
class DefinitionCache {
 public:
  explicit DefinitionCache(const json::Value* ruleset) : ruleset_(ruleset) {}
  [[nodiscard]] Lookup find(std::string_view action_id, ActionKind& kind);

 private:
  struct Entry {
    Lookup lookup;
    ActionKind kind;
  };
  const json::Value* ruleset_;
  std::unordered_map<std::string_view, Entry> entries_;
};

struct Resolution {
  std::string_view degree;
  std::vector<ruleset::AppliedMutation> applied;
};

// Resolves one validated action as a transaction on the world. On failure
// the world is untouched and the generator is put back where it was, so
// later actors draw as if this one had been rejected up front.
[[nodiscard]] std::optional<Resolution> resolve_action(ruleset::World& world, const ActionKind& kind,
                                                       std::string_view actor, std::optional<std::string_view> target,
                                                       math::Pcg32& generator);

// serialize_mutation of each applied mutation, as a JSON array.
void write_applied(const std::vector<ruleset::AppliedMutation>& applied, json::Sink& sink);

// A generator straight from the first 16 bytes of a digest: state, then
// increment (forced odd); no warm-up.
[[nodiscard]] math::Pcg32 generator_from_digest(const unsigned char* digest);

// SHA-256 of `message` (32 bytes into `digest`).
void sha256(std::string_view message, unsigned char* digest);

// A tick's output text: {"event", "rejected", "resolved", "state"}, keys in
// byte order. The tick writes its event straight after the opening this
// returns, into room sized from the input so that neither the event nor the
// state is copied or regrown; the closing adds the counts and the state.
[[nodiscard]] std::string open_tick_output(std::size_t input_size);
void close_tick_output(std::string& out, std::uint64_t rejected, std::uint64_t resolved, const json::Value& state);

// An epoch or frame number as the decimal key it is filed under.
[[nodiscard]] std::string decimal_key(std::int64_t n);

// Integer forms an input field may take: any integer that fits i64.
[[nodiscard]] std::optional<std::int64_t> as_i64(const json::Value* value);

}  // namespace vorn::epoch
