#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn_json/value.hpp"

namespace vorn::json {
namespace {

std::string key_of(int i) { return "entity-" + std::to_string(100000 + i); }

// A large searched object answers from its index and from the members it
// found last; neither may answer with a member that has since moved.
TEST(LargeObject, FindsStayRightAcrossInsertsMergesAndErases) {
  Arena arena;
  std::vector<std::string> keys;
  for (int i = 0; i < 600; ++i) keys.push_back(key_of(i));
  std::vector<Member> members;
  for (int i = 0; i < 600; i += 2) members.push_back({keys[i], Value::uint(i)});
  Value object = Value::object_sorted(arena, members);
  object.enable_index(arena);

  auto expect_value = [&](int i, bool present) {
    const Value* found = object.find(keys[i]);
    ASSERT_EQ(found != nullptr, present) << keys[i];
    if (present) {
      EXPECT_EQ(found->as_uint(), static_cast<std::uint64_t>(i)) << keys[i];
    }
  };
  // Enough searches to build the index; the same two keys again and again.
  for (int round = 0; round < 50; ++round) {
    expect_value(10, true);
    expect_value(20, true);
    expect_value(11, false);
  }
  // New keys go aside, growing the side run several times.
  for (int i = 1; i < 600; i += 2) {
    object.set(arena, keys[i], Value::uint(i));
    expect_value(10, true);
    expect_value(i, true);
  }
  EXPECT_EQ(object.member_count(), 600u);
  // An ordered walk merges the side run: every member moves.
  EXPECT_EQ(object.members().size(), 600u);
  for (int i = 0; i < 600; ++i) expect_value(i, true);
  expect_value(10, true);
  EXPECT_TRUE(object.erase(keys[10]));
  expect_value(10, false);
  expect_value(11, true);
  expect_value(20, true);
  object.set(arena, keys[10], Value::uint(10));
  expect_value(10, true);
  EXPECT_EQ(object.members().size(), 600u);
  for (int i = 0; i < 600; ++i) expect_value(i, true);
}

// A write through a found member must land in the object as it is now,
// after its members moved, not in the copy they left behind.
TEST(LargeObject, WritesAfterMembersMoveLandInTheObject) {
  Arena arena;
  std::vector<std::string> keys;
  for (int i = 0; i < 400; ++i) keys.push_back(key_of(i));
  std::vector<Member> members;
  for (int i = 0; i < 300; ++i) members.push_back({keys[i], Value::uint(i)});
  Value object = Value::object_sorted(arena, members);
  object.enable_index(arena);
  for (int round = 0; round < 40; ++round) ASSERT_NE(object.find(keys[5]), nullptr);
  for (int i = 300; i < 400; ++i) {
    object.set(arena, keys[i], Value::uint(i));
    // Found again while the side run grows, then written.
    object.set(arena, keys[300], Value::uint(1000 + i));
    ASSERT_EQ(object.find(keys[300])->as_uint(), static_cast<std::uint64_t>(1000 + i));
  }
  object.set(arena, keys[5], Value::uint(5000));
  auto value_in_walk = [&](const std::string& key) {
    for (const Member& m : object.members()) {
      if (m.key == key) return m.value.as_uint();
    }
    return std::uint64_t{0};
  };
  ASSERT_EQ(object.members().size(), 400u);  // merged into new storage
  EXPECT_EQ(value_in_walk(keys[300]), 1399u);
  EXPECT_EQ(value_in_walk(keys[5]), 5000u);
  // Searched often enough again to be indexed anew.
  for (int round = 0; round < 40; ++round) ASSERT_NE(object.find(keys[7]), nullptr);
  object.set(arena, keys[5], Value::uint(6000));
  object.set(arena, keys[300], Value::uint(7000));
  EXPECT_EQ(value_in_walk(keys[5]), 6000u);
  EXPECT_EQ(value_in_walk(keys[300]), 7000u);
}

}  // namespace
}  // namespace vorn::json
