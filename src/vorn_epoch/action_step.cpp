#include "action_step.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <limits>
#include <new>

#include "vorn_json/buffers.hpp"
#include "vorn_json/writer.hpp"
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

void write_rejected(json::Sink& sink, std::string_view action_id, std::string_view who_key, std::string_view who,
                    std::string_view reason) {
  sink.put(std::string_view("{\"action_id\":"));
  json::put_quoted(action_id, sink);
  sink.put(',');
  json::put_quoted(who_key, sink);
  sink.put(':');
  json::put_quoted(who, sink);
  sink.put(std::string_view(",\"reason\":"));
  json::put_quoted(reason, sink);
  sink.put('}');
}

void write_applied(const std::vector<ruleset::AppliedMutation>& applied, json::Sink& sink) {
  sink.put('[');
  bool first = true;
  for (const ruleset::AppliedMutation& m : applied) {
    if (!first) sink.put(',');
    first = false;
    // Keys in byte order: next, op, previous, property, tag, target.
    sink.put('{');
    if (m.next) {
      sink.put(std::string_view("\"next\":"));
      json::put_integer(*m.next, sink);
      sink.put(',');
    }
    sink.put(std::string_view("\"op\":"));
    json::put_quoted(m.op, sink);
    if (m.previous) {
      sink.put(std::string_view(",\"previous\":"));
      json::put_integer(*m.previous, sink);
    }
    if (m.property) {
      sink.put(std::string_view(",\"property\":"));
      json::put_quoted(*m.property, sink);
    }
    if (m.tag) {
      sink.put(std::string_view(",\"tag\":"));
      json::put_quoted(*m.tag, sink);
    }
    sink.put(std::string_view(",\"target\":"));
    json::put_quoted(m.target, sink);
    sink.put('}');
  }
  sink.put(']');
}

math::Pcg32 generator_from_digest(const unsigned char* digest) {
  auto little_endian = [](const unsigned char* b) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
  };
  return math::Pcg32(little_endian(digest), little_endian(digest + 8) | 1u);
}

void sha256(std::string_view message, unsigned char* digest) {
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();  // only allocation can fail here
  }
}

namespace {

// The members before "state" (each followed by a comma), the world, the
// members after it, and the closing brace.
void put_state_and_members(std::string& out, std::initializer_list<OutputMember> before, const Value& state,
                           std::initializer_list<OutputMember> after) {
  {
    json::Sink sink(out);
    for (const OutputMember& m : before) {
      json::put_quoted(m.key, sink);
      sink.put(':');
      sink.put(m.json);
      sink.put(',');
    }
    sink.put(std::string_view("\"state\":"));
  }
  json::write(state, out);
  json::Sink sink(out);
  for (const OutputMember& m : after) {
    sink.put(',');
    json::put_quoted(m.key, sink);
    sink.put(':');
    sink.put(m.json);
  }
  sink.put('}');
}

}  // namespace

std::string write_result(std::size_t input_size, std::initializer_list<OutputMember> before, const Value& state,
                         std::initializer_list<OutputMember> after) {
  std::size_t room = input_size + input_size / 8 + 4096;
  for (const OutputMember& m : before) room += m.key.size() + m.json.size() + 4;
  for (const OutputMember& m : after) room += m.key.size() + m.json.size() + 4;
  std::string out = json::text_buffer(room);
  out.push_back('{');
  put_state_and_members(out, before, state, after);
  return out;
}

std::string open_tick_output(std::size_t input_size) {
  // Room not written is never touched, so a generous reserve costs nothing.
  std::string out = json::text_buffer(2 * input_size + 4096);
  out += "{\"event\":";
  return out;
}

void close_tick_output(std::string& out, std::uint64_t rejected, std::uint64_t resolved, const Value& state) {
  out.push_back(',');
  put_state_and_members(out, {{"rejected", decimal(rejected)}, {"resolved", decimal(resolved)}}, state, {});
}

std::optional<std::int64_t> as_i64(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->kind() == json::Kind::NegInt) return value->as_neg_int();
  if (value->kind() == json::Kind::UInt &&
      value->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->as_uint());
  }
  return std::nullopt;
}

}  // namespace vorn::epoch
