// One engine entry per build, chosen by name (VORN_FUZZ_ENTRY), driven through
// the same text operation the module calls. Checked on every input: the same
// input gives the same bytes; a result is well-formed JSON; an error is one
// of the system's messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "vorn_epoch/catch_up.hpp"
#include "vorn_epoch/tick_epoch.hpp"
#include "vorn_events/record.hpp"
#include "vorn_frame/reconcile.hpp"
#include "vorn_frame/tick_frame.hpp"
#include "vorn_json/reader.hpp"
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
std::string_view next_part(std::string_view& rest) {
  std::size_t cut = rest.find('\0');
  std::string_view part = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  return part;
}

struct ActionCall {
  std::string_view state;
  std::string_view rules;
  std::string_view actor;
  std::optional<std::string_view> target;
  std::uint64_t seed;
};

// state NUL rules NUL actor NUL seed bytes. Ids reach the engine from Python
// as valid UTF-8: keep the fuzzed one to printable ASCII.
ActionCall action_call(std::string_view input) {
  std::string_view rest = input;
  ActionCall call{next_part(rest), next_part(rest), next_part(rest), std::nullopt, 0};
  bool printable = true;
  for (char c : call.actor) printable = printable && c >= 0x20 && c <= 0x7e;
  if (!printable) call.actor = "a";
  call.seed = rest.size();
  if (rest.size() >= 8) std::memcpy(&call.seed, rest.data(), 8);
  if (call.seed & 1) call.target = "t";
  return call;
}

std::string quoted(std::string text) { return "\"" + text + "\""; }

// The hash entries answer already-canonical text in one pass: whatever that
// pass accepts, the full path (parse, then hash the tree) must accept with
// the same hash.
template <class FullHash>
Result<std::string> hash_entry(Result<std::string> shipped, std::string_view text, FullHash full_hash) {
  auto parsed = vorn::json::parse(text);
  if (!parsed) {
    if (shipped) std::abort();
    return shipped;
  }
  auto full = full_hash(parsed->root);
  if (shipped.has_value() != full.has_value()) std::abort();
  if (shipped && *shipped != *full) std::abort();
  if (!shipped) return shipped;
  return quoted(*shipped);
}

Result<std::string> run_entry(std::string_view name, std::string_view input) {
  if (name == "tick_epoch") return vorn::epoch::tick_epoch_from_json(input);
  if (name == "catch_up_epochs") return vorn::epoch::catch_up_epochs_from_json(input);
  if (name == "tick_frame") return vorn::frame::tick_frame_from_json(input);
  if (name == "reconcile_frames") return vorn::frame::reconcile_frames_from_json(input);
  if (name == "resume_session") return vorn::session::resume_from_json(input);
  if (name == "evaluate_action") {
    ActionCall c = action_call(input);
    return vorn::ruleset::evaluate_action_from_json(c.state, c.rules, c.actor, c.target, c.seed);
  }
  if (name == "apply_triggered_mutations") {
    ActionCall c = action_call(input);
    return vorn::ruleset::apply_triggered_mutations_from_json(c.state, c.rules, c.actor, c.target, c.seed);
  }
  if (name == "sign_record") {
    std::string_view rest = input;
    std::string_view key = next_part(rest);
    std::string_view payload = next_part(rest);
    auto sig = vorn::events::sign_record_from_json(key, rest.size(), "EpochResolved", payload, rest);
    if (!sig) return sig;
    return quoted(*sig);
  }
  std::string_view rest = input;
  std::string_view key = next_part(rest);
  if (name == "world_state_hash") {
    return hash_entry(vorn::snapshot::world_state_hash_from_json(key, rest), rest,
                      [&](const vorn::json::Value& v) { return vorn::snapshot::world_state_hash(key, v); });
  }
  if (name == "global_region_hash") {
    return hash_entry(vorn::snapshot::global_region_hash_from_json(key, rest), rest,
                      [&](const vorn::json::Value& v) { return vorn::snapshot::global_region_hash(key, v); });
  }
  std::abort();  // a harness built for an entry this table does not know
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Result<std::string> first = run_entry(VORN_FUZZ_ENTRY, input);
  Result<std::string> second = run_entry(VORN_FUZZ_ENTRY, input);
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
