#pragma once
// The step both ticks share: look up an action definition, classify and
// validate it (once per call: the outcome depends only on the definition),
// resolve it on the tick's working world with the tick's generator, and
// write what it applied.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <initializer_list>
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

// A rejected entry of an event: {"action_id", `who_key` ("actor_id" or
// "player_id") with `who`, "reason"}, keys in byte order.
void write_rejected(json::Sink& sink, std::string_view action_id, std::string_view who_key, std::string_view who,
                    std::string_view reason);

// serialize_mutation of each applied mutation, as a JSON array.
void write_applied(const std::vector<ruleset::AppliedMutation>& applied, json::Sink& sink);

// A generator straight from the first 16 bytes of a digest: state, then
// increment (forced odd); no warm-up.
[[nodiscard]] math::Pcg32 generator_from_digest(const unsigned char* digest);

// SHA-256 of `message` (32 bytes into `digest`).
void sha256(std::string_view message, unsigned char* digest);

// One member of a result text; its value is JSON text already.
struct OutputMember {
  std::string_view key;
  std::string_view json;
};

// A result text: the members `before` "state" (keys in byte order), the
// world written once, then the members `after` it; sized from the input so
// the world is written without regrowth.
[[nodiscard]] std::string write_result(std::size_t input_size, std::initializer_list<OutputMember> before,
                                       const json::Value& state, std::initializer_list<OutputMember> after = {});

// A tick's result text: {"event", "rejected", "resolved", "state"}. The tick
// writes its event straight after the opening this returns, so the event is
// neither copied nor regrown; the closing adds the counts and the world.
[[nodiscard]] std::string open_tick_output(std::size_t input_size);
void close_tick_output(std::string& out, std::uint64_t rejected, std::uint64_t resolved, const json::Value& state);

// An integer's decimal text: a count in a result, or the key an epoch or
// frame number is filed under.
template <std::integral Int>
[[nodiscard]] std::string decimal(Int n) {
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
  return std::string(buffer, r.ptr);
}

// Integer forms an input field may take: any integer that fits i64.
[[nodiscard]] std::optional<std::int64_t> as_i64(const json::Value* value);

}  // namespace vorn::epoch
