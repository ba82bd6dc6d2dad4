// Resident worlds where Python cannot reach: an allocation failing at each
// point of a call in turn, and compaction over many calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "vorn_epoch/catch_up.hpp"
#include "vorn_json/arena.hpp"
#include "vorn_resident/world.hpp"

namespace {

// The n-th allocation from now fails (once, or with `sticky` every one after
// it too); negative: none does.
std::atomic<long> allocations_until_failure{-1};
std::atomic<bool> sticky_failure{false};

void fail_allocation_after(long n, bool sticky = false) {
  sticky_failure.store(sticky);
  allocations_until_failure.store(n);
}
void stop_failing() {
  allocations_until_failure.store(-1);
  sticky_failure.store(false);
}

void* allocate(std::size_t size) {
  long left = allocations_until_failure.load();
  while (left >= 0) {
    if (allocations_until_failure.compare_exchange_weak(left, left - 1)) {
      if (left == 0) {
        if (sticky_failure.load()) allocations_until_failure.store(0);
        throw std::bad_alloc();
      }
      break;
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form that pairs with the plain deletes below is replaced, or a
// sanitizer sees memory from its own new released by our delete.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vorn::Result;
using vorn::resident::World;

constexpr const char* STATE = R"({"entities": {
  "1": {"properties": {"hp": 9, "dex": 2, "ac": 11}, "tags": ["acts_offline"]},
  "2": {"properties": {"hp": 7, "ac": 10}, "tags": ["acts_offline", "goblin"]},
  "g": {"properties": {"hp": 4}, "tags": ["goblin"]}}, "epoch": 0})";

// Four epochs, each changing several entities and creating one: a failure
// partway leaves earlier epochs resolved on the working state. The ids of
// the entities created are escaped, so they live only in the parsed input.
constexpr const char* CATCH_UP = R"({"worldId": "w", "currentEpoch": 4, "maxCatchup": 4,
  "ruleset": {
    "rally": {"kind": "mutations", "mutations": [
      {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "dice", "equation": "1d4"}},
      {"type": "add_tag", "target": "target", "tag": "rallied"},
      {"type": "foreach_target", "select": {"tag": "goblin"}, "mutations": [
        {"type": "sub_prop", "target": "each", "property": "hp", "value": {"type": "literal", "value": 1}}]}]}},
  "proposalsByEpoch": {
    "1": {"1": {"actionId": "rally", "targetId": "n\u0031"}, "2": {"actionId": "rally", "targetId": "g"}},
    "2": {"1": {"actionId": "rally", "targetId": "n\u0032"}},
    "3": {"2": {"actionId": "rally", "targetId": "n\u0033"}},
    "4": {"1": {"actionId": "rally", "targetId": "2"}, "2": {"actionId": "rally", "targetId": "n\u0034"}}}})";

// The frames' ruleset, which the two frames below share byte for byte.
constexpr std::string_view FRAME_RULESET = R"(
  "ruleset": {
    "rally": {"kind": "mutations", "mutations": [
      {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "dice", "equation": "1d4"}},
      {"type": "add_tag", "target": "target", "tag": "rallied"},
      {"type": "add_tag", "target": "self", "tag": "goblin"},
      {"type": "foreach_target", "select": {"tag": "goblin"}, "mutations": [
        {"type": "sub_prop", "target": "each", "property": "hp", "value": {"type": "literal", "value": 1}}]}]}},
)";

// Players whose entities the frame creates, named with escapes, and targets
// created the same way; later commands touch entities earlier ones made.
const std::string FRAME_TEXT = R"({"worldId": "w", "frameNumber": 1,
  "playerEntities": {"p": "h\u0065ro", "q": "1", "r": "\u0072ogue"},)" + std::string(FRAME_RULESET) + R"(
  "commands": [
    {"playerId": "p", "seq": 0, "actionId": "rally", "targetId": "m\u0031"},
    {"playerId": "q", "seq": 0, "actionId": "rally", "targetId": "h\u0065ro"},
    {"playerId": "r", "seq": 0, "actionId": "rally", "targetId": "m\u0032"},
    {"playerId": "p", "seq": 1, "actionId": "rally", "targetId": "\u0072ogue"},
    {"playerId": "q", "seq": 1, "actionId": "rally", "targetId": "m\u0031"}]})";
const char* const FRAME = FRAME_TEXT.c_str();

// The same frame with other players: its player map is not the one the
// world holds after FRAME.
const std::string FRAME_OTHER_PLAYERS_TEXT = R"({"worldId": "w", "frameNumber": 1,
  "playerEntities": {"p": "1", "q": "h\u0065ro"},)" + std::string(FRAME_RULESET) + R"(
  "commands": [
    {"playerId": "p", "seq": 0, "actionId": "rally", "targetId": "m\u0031"},
    {"playerId": "q", "seq": 0, "actionId": "rally", "targetId": "1"}]})";
const char* const FRAME_OTHER_PLAYERS = FRAME_OTHER_PLAYERS_TEXT.c_str();

struct FailingCall {
  const char* name;
  Result<std::string> (World::*entry)(std::string_view);
  const char* input;
  // Sent twice before the call, so that the world holds its ruleset and
  // player map and the call's reader steps over those it repeats.
  const char* warm_up = nullptr;
};

Result<std::string> run(World& world, const FailingCall& call) { return (world.*call.entry)(call.input); }

World warmed_world(const FailingCall& call) {
  World world = World::from_json(STATE).value();
  for (int i = 0; call.warm_up != nullptr && i < 2; ++i) (void)(world.*call.entry)(call.warm_up).value();
  return world;
}

class EveryAllocationFails : public testing::TestWithParam<FailingCall> {};

// Each allocation of the call fails in turn, on a fresh world each time: the
// world must equal its state before the call (and read no freed memory,
// which the sanitizer build checks), and the same call then gives what it
// gives on a world that never failed.
TEST_P(EveryAllocationFails, TheWorldIsAsBeforeAndTheNextCallAsFresh) {
  const FailingCall& call = GetParam();
  World reference = warmed_world(call);
  std::string before = reference.state_json();
  std::string expected = run(reference, call).value();
  std::string expected_state = reference.state_json();

  long failures = 0;
  for (long n = 0;; ++n) {
    World world = warmed_world(call);
    vorn::json::release_kept_blocks();  // every block the call needs comes from the system, where it can fail
    fail_allocation_after(n);
    try {
      auto result = run(world, call);
      stop_failing();
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, expected);
      EXPECT_EQ(world.state_json(), expected_state);
      break;
    } catch (const std::bad_alloc&) {
      stop_failing();
      ++failures;
      ASSERT_EQ(world.state_json(), before) << "allocation " << n;
      auto again = run(world, call);
      ASSERT_TRUE(again.has_value()) << again.error();
      ASSERT_EQ(*again, expected) << "allocation " << n;
      ASSERT_EQ(world.state_json(), expected_state) << "allocation " << n;
    }
  }
  // The call allocates at many points, each tried; fewer on a warm world,
  // whose arena has room already.
  EXPECT_GE(failures, call.warm_up != nullptr ? 4 : 10);
}

INSTANTIATE_TEST_SUITE_P(Calls, EveryAllocationFails,
                         testing::Values(FailingCall{"CatchUpOfSeveralEpochs", &World::catch_up_epochs, CATCH_UP},
                                         FailingCall{"FrameCreatingEscapedEntities", &World::tick_frame, FRAME},
                                         FailingCall{"FrameRepeatingItsRulesetAndPlayers", &World::tick_frame,
                                                     FRAME, FRAME},
                                         FailingCall{"FrameWithOtherPlayers", &World::tick_frame,
                                                     FRAME_OTHER_PLAYERS, FRAME}),
                         [](const testing::TestParamInfo<FailingCall>& named) { return std::string(named.param.name); });

// A world that could not undo a failed call refuses everything after, the
// reads and the copy included: a half-restored state must never get out.
// The frame creates enough entities to fill the world's first block of
// memory; failing every allocation from the n-th on, some call fails as the
// block runs out, and its undo then needs a block too.
TEST(ResidentWorld, AWorldThatCouldNotUndoRefusesEveryMethod) {
  std::string frame = R"({"worldId": "w", "frameNumber": 1, "playerEntities": {"p": "1"},
    "ruleset": {"mark": {"kind": "mutations", "mutations": [
      {"type": "add_tag", "target": "target", "tag": "seen"}]}}, "commands": [)";
  for (int i = 0; i < 3000; ++i) {
    if (i != 0) frame += ',';
    frame += R"({"playerId": "p", "seq": )" + std::to_string(i) + R"(, "actionId": "mark", "targetId": "n)" +
             std::to_string(i) + "\"}";
  }
  frame += "]}";

  long broken = 0;
  for (long n = 0; broken == 0; ++n) {
    World world = World::from_json(STATE).value();
    vorn::json::release_kept_blocks();
    fail_allocation_after(n, true);
    try {
      (void)world.tick_frame(frame);
      stop_failing();
      FAIL() << "no allocation point left the world unable to undo";
    } catch (const std::bad_alloc&) {
      stop_failing();
    }
    try {
      (void)world.state_json();
      continue;  // undone in full
    } catch (const std::bad_alloc&) {
      ++broken;
    }
    auto refuses = [&](const char* method, auto&& use) {
      EXPECT_THROW(use(), std::bad_alloc) << method << " after allocation " << n;
    };
    refuses("tick_epoch", [&] { (void)world.tick_epoch(R"({"worldId": "w", "epochNumber": 1})"); });
    refuses("catch_up_epochs", [&] { (void)world.catch_up_epochs(CATCH_UP); });
    refuses("tick_frame", [&] { (void)world.tick_frame(FRAME); });
    refuses("reconcile_frames", [&] { (void)world.reconcile_frames(R"({"worldId": "w", "toFrame": 0})"); });
    refuses("evaluate_action", [&] {
      (void)world.evaluate_action(R"({"type": "check", "roll": {"type": "literal", "value": 1},
        "dc": {"type": "literal", "value": 1}, "degrees": {}})", "1", std::nullopt, 0);
    });
    refuses("apply_triggered_mutations", [&] { (void)world.apply_triggered_mutations("[]", "1", std::nullopt, 0); });
    refuses("state_hash", [&] { (void)world.state_hash("k"); });
    refuses("copy", [&] { (void)world.copy(); });
    refuses("arena_bytes", [&] { (void)world.arena_bytes(); });
  }
}

TEST(ResidentWorld, CompactionKeepsMemoryFlatAndTheStateUnchanged) {
  World world = World::from_json(STATE).value();
  std::string frame_input;
  std::size_t most = 0;
  for (int frame = 1; frame <= 20000; ++frame) {
    frame_input = R"({"worldId": "w", "frameNumber": )" + std::to_string(frame) +
                  R"(, "playerEntities": {"p": "1"}, "commands": [{"playerId": "p", "seq": 0, "actionId": "bump"}],
      "ruleset": {"bump": {"kind": "mutations", "mutations": [
        {"type": "add_tag", "target": "self", "tag": "t)" + std::to_string(frame % 7) + R"("},
        {"type": "remove_tag", "target": "self", "tag": "t)" + std::to_string((frame + 3) % 7) + R"("},
        {"type": "add_prop", "target": "self", "property": "n", "value": {"type": "literal", "value": 1}}]}}})";
    ASSERT_TRUE(world.tick_frame(frame_input).has_value());
    if (frame > 1000) most = std::max(most, world.arena_bytes());
  }
  // Garbage from replaced tag lists is reclaimed: the arena stays within a
  // small bound of a freshly compacted copy.
  World fresh = world.copy();
  EXPECT_EQ(fresh.state_json(), world.state_json());
  EXPECT_LT(most, fresh.arena_bytes() + (std::size_t{3} << 20));
  EXPECT_NE(world.state_json().find(R"("n":20000)"), std::string::npos);
}

}  // namespace
