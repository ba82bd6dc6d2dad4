// One engine entry per build (VORN_FUZZ_ENTRY picks it), driven through its
// C++ core. Checked on every input: the same input gives the same bytes;
// a result is well-formed JSON; an error is one of the system's messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "vorn_epoch/catch_up.hpp"
#include "vorn_epoch/tick_epoch.hpp"
#include "vorn_events/canonical.hpp"
#include "vorn_events/record.hpp"
#include "vorn_frame/reconcile.hpp"
#include "vorn_frame/tick_frame.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_json/writer.hpp"
#include "vorn_ruleset/action.hpp"
#include "vorn_session/resume.hpp"
#include "vorn_snapshot/state_hash.hpp"

namespace {

using vorn::Result;

constexpr std::string_view KNOWN_PREFIXES[] = {
    "AST: ",        "world-epoch: ", "world-frame: ", "world-session: ", "hash: ", "region hash: ",
    "bad state json: ", "bad check json: ", "bad mutations json: ", "bad regions json: ", "invalid payload JSON: ",
    "non-canonicalizable payload: ", "record missing "};

void check_error(const std::string& message) {
  for (std::string_view prefix : KNOWN_PREFIXES) {
    if (message.starts_with(prefix)) return;
  }
  std::abort();
}

// Results wrap a state in one more level than the reader admits.
void check_json(const std::string& text) {
  auto parsed = vorn::json::parse(text);
  if (!parsed && parsed.error().find("recursion limit exceeded") == std::string::npos) std::abort();
}

// Splits the input at NUL bytes: the fields of one call.
[[maybe_unused]] std::string_view next_part(std::string_view& rest) {
  std::size_t cut = rest.find('\0');
  std::string_view part = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  return part;
}

[[maybe_unused]] std::string wrap(const std::string& label, Result<vorn::json::Document>& doc) {
  return "bad " + label + " json: " + doc.error();
}

Result<std::string> run(std::string_view input) {
#if VORN_FUZZ_ENTRY == 1
  return vorn::epoch::tick_epoch_from_json(input);
#elif VORN_FUZZ_ENTRY == 2
  return vorn::epoch::catch_up_epochs_from_json(input);
#elif VORN_FUZZ_ENTRY == 3
  return vorn::frame::tick_frame_from_json(input);
#elif VORN_FUZZ_ENTRY == 4
  return vorn::frame::reconcile_frames_from_json(input);
#elif VORN_FUZZ_ENTRY == 5
  return vorn::session::resume_from_json(input);
#elif VORN_FUZZ_ENTRY == 6 || VORN_FUZZ_ENTRY == 7
  std::string_view rest = input;
  std::string_view state_text = next_part(rest);
  std::string_view rule_text = next_part(rest);
  // Ids reach the engine from Python as valid UTF-8: keep the fuzzed one
  // to printable ASCII.
  std::string_view actor = next_part(rest);
  bool printable = true;
  for (char c : actor) printable = printable && c >= 0x20 && c <= 0x7e;
  if (!printable) actor = "a";
  std::uint64_t seed = rest.size() >= 8 ? 0 : rest.size();
  if (rest.size() >= 8) std::memcpy(&seed, rest.data(), 8);
  auto state = vorn::json::parse(state_text);
  if (!state) return std::unexpected(wrap("state", state));
  auto rules = vorn::json::parse(rule_text);
#if VORN_FUZZ_ENTRY == 6
  if (!rules) return std::unexpected(wrap("check", rules));
#else
  if (!rules) return std::unexpected(wrap("mutations", rules));
#endif
  vorn::ruleset::World world(state->root, state->arena);
  std::optional<std::string_view> target;
  if (seed & 1) target = "t";
#if VORN_FUZZ_ENTRY == 6
  auto result = vorn::ruleset::evaluate_action(world, rules->root, actor, target, seed);
#else
  auto result = vorn::ruleset::apply_triggered_mutations(world, rules->root, actor, target, seed);
#endif
  if (!result) return std::unexpected(result.error());
  return vorn::json::to_string(world.state());
#elif VORN_FUZZ_ENTRY == 8
  std::string_view rest = input;
  std::string_view key = next_part(rest);
  auto payload = vorn::json::parse(next_part(rest));
  if (!payload) return std::unexpected("invalid payload JSON: " + payload.error());
  auto sig = vorn::events::sign_record(key, rest.size(), "EpochResolved", payload->root, rest);
  if (!sig) return std::unexpected("non-canonicalizable payload: " + std::string(vorn::events::canon_error_name(sig.error())));
  return "\"" + *sig + "\"";
#elif VORN_FUZZ_ENTRY == 9 || VORN_FUZZ_ENTRY == 10
  std::string_view rest = input;
  std::string_view key = next_part(rest);
#if VORN_FUZZ_ENTRY == 9
  auto fast = vorn::snapshot::world_state_hash_of_canonical_text(key, rest);
  auto state = vorn::json::parse(rest);
  if (!state) {
    if (fast) std::abort();  // the one-pass path never accepts what the reader refuses
    return std::unexpected(wrap("state", state));
  }
  auto hash = vorn::snapshot::world_state_hash(key, state->root);
  if (fast && (!hash || *hash != *fast)) std::abort();
  if (!hash) return std::unexpected("hash: " + std::string(vorn::events::canon_error_name(hash.error())));
#else
  auto fast = vorn::snapshot::global_region_hash_of_canonical_text(key, rest);
  auto regions = vorn::json::parse(rest);
  if (!regions) {
    if (fast) std::abort();
    return std::unexpected(wrap("regions", regions));
  }
  auto hash = vorn::snapshot::global_region_hash(key, regions->root);
  if (fast && (!hash || *hash != *fast)) std::abort();
  if (!hash) return std::unexpected("region hash: " + std::string(vorn::events::canon_error_name(hash.error())));
#endif
  return "\"" + *hash + "\"";
#else
#error "VORN_FUZZ_ENTRY selects the entry"
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Result<std::string> first = run(input);
  Result<std::string> second = run(input);
  if (first.has_value() != second.has_value()) std::abort();
  if (first) {
    if (*first != *second) std::abort();
    check_json(*first);
  } else {
    if (first.error() != second.error()) std::abort();
    check_error(first.error());
  }
  return 0;
}
