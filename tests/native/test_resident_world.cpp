// Resident worlds where Python cannot reach: an allocation failing at each
// point of a call in turn, and compaction over many calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "vorn_epoch/catch_up.hpp"
#include "vorn_resident/world.hpp"

namespace {

// The n-th allocation from now fails (once); negative: none does.
std::atomic<long> allocations_until_failure{-1};

void fail_allocation_after(long n) { allocations_until_failure.store(n); }
void stop_failing() { allocations_until_failure.store(-1); }

void* allocate(std::size_t size) {
  long left = allocations_until_failure.load();
  while (left >= 0) {
    if (allocations_until_failure.compare_exchange_weak(left, left - 1)) {
      if (left == 0) throw std::bad_alloc();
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

using vorn::resident::World;

constexpr const char* STATE = R"({"entities": {
  "1": {"properties": {"hp": 9, "dex": 2, "ac": 11}, "tags": ["acts_offline"]},
  "2": {"properties": {"hp": 7, "ac": 10}, "tags": ["acts_offline", "goblin"]},
  "g": {"properties": {"hp": 4}, "tags": ["goblin"]}}, "epoch": 0})";

// Four epochs, each changing several entities and creating one: a failure
// partway leaves earlier epochs resolved on the working state.
constexpr const char* CATCH_UP = R"({"worldId": "w", "currentEpoch": 4, "maxCatchup": 4,
  "ruleset": {
    "rally": {"kind": "mutations", "mutations": [
      {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "dice", "equation": "1d4"}},
      {"type": "add_tag", "target": "target", "tag": "rallied"},
      {"type": "foreach_target", "select": {"tag": "goblin"}, "mutations": [
        {"type": "sub_prop", "target": "each", "property": "hp", "value": {"type": "literal", "value": 1}}]}]}},
  "proposalsByEpoch": {
    "1": {"1": {"actionId": "rally", "targetId": "n1"}, "2": {"actionId": "rally", "targetId": "g"}},
    "2": {"1": {"actionId": "rally", "targetId": "n2"}},
    "3": {"2": {"actionId": "rally", "targetId": "n3"}},
    "4": {"1": {"actionId": "rally", "targetId": "2"}, "2": {"actionId": "rally", "targetId": "n4"}}}})";

TEST(ResidentWorld, AnAllocationFailingAnywhereInACallLeavesTheWorldAsItWas) {
  World reference = World::from_json(STATE).value();
  std::string expected = reference.catch_up_epochs(CATCH_UP).value();
  std::string expected_state = reference.state_json();

  World world = World::from_json(STATE).value();
  std::string before = world.state_json();
  long failures = 0;
  for (long n = 0;; ++n) {
    fail_allocation_after(n);
    try {
      auto result = world.catch_up_epochs(CATCH_UP);
      stop_failing();
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, expected);
      EXPECT_EQ(world.state_json(), expected_state);
      break;
    } catch (const std::bad_alloc&) {
      stop_failing();
      ++failures;
      ASSERT_EQ(world.state_json(), before) << "allocation " << n;
    }
  }
  EXPECT_GT(failures, 10);  // the call allocates at many points, each tried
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
