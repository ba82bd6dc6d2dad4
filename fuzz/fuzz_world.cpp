// Random sequences of operations on one resident world, each checked against
// the text operation fed the world's state: results byte-identical, and a
// failed call leaves the world as it was.
//
// Input: the state text, then calls, each a NUL-separated part: its first
// byte picks the operation, the rest is its input (for the actions:
// rules NUL actor NUL seed byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_epoch/catch_up.hpp"
#include "vorn_epoch/tick_epoch.hpp"
#include "vorn_frame/reconcile.hpp"
#include "vorn_frame/tick_frame.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_resident/world.hpp"
#include "vorn_ruleset/action.hpp"

namespace {

using vorn::Result;
using vorn::resident::World;

std::string_view next_part(std::string_view& rest) {
  std::size_t cut = rest.find('\0');
  std::string_view part = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  return part;
}

void require(bool condition) {
  if (!condition) std::abort();
}

// The entry's input: the call's object with the state member in front; none
// when the call's text is not an object without that member.
std::optional<std::string> with_state(std::string_view text, std::string_view member, const std::string& state) {
  auto parsed = vorn::json::parse(text);
  if (!parsed || !parsed->root.is_object() || parsed->root.find(member) != nullptr) return std::nullopt;
  std::size_t open = text.find('{');
  std::string_view after = text.substr(open + 1);
  bool empty = parsed->root.member_count() == 0;
  return "{\"" + std::string(member) + "\":" + state + (empty ? "" : ",") + std::string(after);
}

// The world's result with the state member the entry adds as its last key.
std::string add_state(const std::string& result, const std::string& state) {
  return result.substr(0, result.size() - 1) + ",\"state\":" + state + "}";
}

void compare(const Result<std::string>& ours, const Result<std::string>& entry, const std::string& before,
             World& world, bool state_only) {
  require(ours.has_value() == entry.has_value());
  if (!ours) {
    require(ours.error() == entry.error());
    require(world.state_json() == before);
    return;
  }
  std::string after = world.state_json();
  require((state_only ? after : add_state(*ours, after)) == *entry);
}

template <Result<std::string> (World::*Method)(std::string_view)>
void tick(World& world, std::string_view text, std::string_view member,
          Result<std::string> (*entry)(std::string_view)) {
  std::string before = world.state_json();
  std::optional<std::string> input = with_state(text, member, before);
  Result<std::string> ours = (world.*Method)(text);
  if (!input) {
    if (!ours) require(world.state_json() == before);
    return;
  }
  compare(ours, entry(*input), before, world, false);
}

void action(World& world, std::string_view part, bool evaluate) {
  std::string_view rules = next_part(part);
  std::string_view actor = next_part(part);
  for (char c : actor) {
    if (c < 0x20 || c > 0x7e) return;  // ids reach the engine as valid UTF-8
  }
  std::uint64_t seed = part.empty() ? 0 : static_cast<unsigned char>(part[0]);
  std::optional<std::string_view> target;
  if (seed & 1) target = "t";
  std::string before = world.state_json();
  if (evaluate) {
    compare(world.evaluate_action(rules, actor, target, seed),
            vorn::ruleset::evaluate_action_from_json(before, rules, actor, target, seed), before, world, false);
  } else {
    compare(world.apply_triggered_mutations(rules, actor, target, seed),
            vorn::ruleset::apply_triggered_mutations_from_json(before, rules, actor, target, seed), before, world,
            true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto made = World::from_json(next_part(rest));
  if (!made) return 0;
  World world = std::move(*made);
  for (int calls = 0; !rest.empty() && calls < 16; ++calls) {
    std::string_view part = next_part(rest);
    if (part.empty()) continue;
    std::string_view body = part.substr(1);
    switch (static_cast<unsigned char>(part[0]) % 7) {
      case 0: tick<&World::tick_epoch>(world, body, "state", vorn::epoch::tick_epoch_from_json); break;
      case 1: tick<&World::catch_up_epochs>(world, body, "state", vorn::epoch::catch_up_epochs_from_json); break;
      case 2: tick<&World::tick_frame>(world, body, "state", vorn::frame::tick_frame_from_json); break;
      case 3:
        tick<&World::reconcile_frames>(world, body, "correctedState", vorn::frame::reconcile_frames_from_json);
        break;
      case 4: action(world, body, true); break;
      case 5: action(world, body, false); break;
      default: {
        World twin = world.copy();
        require(twin.state_json() == world.state_json());
        world = std::move(twin);
      }
    }
  }
  return 0;
}
