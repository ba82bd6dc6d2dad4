// Resident worlds shared by threads: one world's calls take turns under its
// own lock, different worlds run side by side over the shared pools. Under
// ThreadSanitizer (`make tsan-test`) the accesses themselves are checked too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorn_resident/world.hpp"

namespace {

using vorn::resident::World;

constexpr int THREADS = 4;

template <class Work>
void on_threads(int count, Work work) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back(work, t);
  for (std::thread& thread : threads) thread.join();
}

// The integer after the first `"name":` in a JSON text; nullopt if absent.
std::optional<std::int64_t> number_after(std::string_view text, std::string_view name) {
  std::string key;
  key += '"';
  key += name;
  key += "\":";
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  return std::stoll(std::string(text.substr(at + key.size(), 24)));
}

constexpr const char* COUNTER_STATE = R"({"entities": {
  "c": {"properties": {"n": 0, "m": 0}, "tags": []},
  "x": {"properties": {"hp": 50}, "tags": ["goblin"]}}, "frame": 0})";

// Two properties moved together in one call: a reader that sees them differ
// saw a call half done.
constexpr const char* BUMP_BOTH = R"([
  {"type": "add_prop", "target": "actor", "property": "n", "value": {"type": "literal", "value": 1}},
  {"type": "sub_prop", "target": "target", "property": "hp", "value": {"type": "dice", "equation": "1d2"}},
  {"type": "add_prop", "target": "actor", "property": "m", "value": {"type": "literal", "value": 1}}])";

TEST(ResidentWorldThreads, CallsOnOneWorldTakeTurnsAndReadersSeeNoCallHalfDone) {
  World world = World::from_json(COUNTER_STATE).value();
  constexpr int CALLS = 200;
  std::vector<std::vector<std::int64_t>> turns(THREADS);
  std::atomic<int> torn{0};
  std::atomic<int> failed{0};
  on_threads(THREADS + 1, [&](int t) {
    if (t == THREADS) {
      // The reader: copies, texts and hashes taken while the writers run.
      for (int i = 0; i < CALLS; ++i) {
        World copied = world.copy();
        std::string text = i % 2 == 0 ? copied.state_json() : world.state_json();
        if (number_after(text, "n") != number_after(text, "m")) ++torn;
        if (!world.state_hash("k").has_value()) ++failed;
        static_cast<void>(world.arena_bytes());
      }
      return;
    }
    for (int i = 0; i < CALLS; ++i) {
      auto applied = world.apply_triggered_mutations(BUMP_BOTH, "c", "x", static_cast<std::uint64_t>(t * CALLS + i));
      if (!applied) {
        ADD_FAILURE() << applied.error();
        ++failed;
        continue;
      }
      // The counter's previous value is this call's place in the order.
      turns[static_cast<std::size_t>(t)].push_back(number_after(*applied, "previous").value_or(-1));
    }
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  std::set<std::int64_t> all;
  for (const auto& own : turns) {
    EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));  // a thread's calls keep their order
    all.insert(own.begin(), own.end());
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(THREADS * CALLS));  // every call had a turn of its own
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), THREADS * CALLS - 1);
  std::string state = world.state_json();
  EXPECT_EQ(number_after(state, "n"), THREADS * CALLS);
  EXPECT_EQ(number_after(state, "m"), THREADS * CALLS);
}

// Frames on a world of its own per thread, each through every kind of call:
// results equal to the same calls made on one thread.
std::vector<std::string> frames_on_own_world(int salt) {
  World world = World::from_json(COUNTER_STATE).value();
  std::vector<std::string> out;
  for (int frame = 1; frame <= 60; ++frame) {
    std::string input = R"({"worldId": "w)" + std::to_string(salt) + R"(", "frameNumber": )" + std::to_string(frame) +
                        R"(, "playerEntities": {"p": "c"}, "commands": [{"playerId": "p", "seq": 0, "actionId": "hit", "targetId": "x"}],
      "ruleset": {"hit": {"kind": "mutations", "mutations": [
        {"type": "sub_prop", "target": "target", "property": "hp", "value": {"type": "dice", "equation": "1d3"}},
        {"type": "add_tag", "target": "actor", "tag": "t)" + std::to_string(frame % 5) + R"("},
        {"type": "add_prop", "target": "actor", "property": "n", "value": {"type": "literal", "value": 1}}]}}})";
    auto result = world.tick_frame(input);
    out.push_back(result ? *result : "error: " + result.error());
    if (frame % 10 == 0) {
      World copied = world.copy();
      out.push_back(copied.state_hash("key").value_or("no hash"));
      out.push_back(world.state_json());
    }
  }
  return out;
}

TEST(ResidentWorldThreads, WorldsOnSeveralThreadsEqualTheSameCallsOnOneThread) {
  std::vector<std::vector<std::string>> serial;
  for (int t = 0; t < THREADS; ++t) serial.push_back(frames_on_own_world(t));
  std::vector<std::vector<std::string>> parallel(THREADS);
  on_threads(THREADS, [&](int t) { parallel[static_cast<std::size_t>(t)] = frames_on_own_world(t); });
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(parallel[static_cast<std::size_t>(t)], serial[static_cast<std::size_t>(t)]);
}

}  // namespace
