/*
 * Pins which error canonical_json gives for each input it refuses: too much depth, non-finite
 * doubles, integral doubles beyond plus or minus 2^53-1, negative zero, and an out-of-range
 * negative integer. The depth cases build their trees with a local nest helper that wraps a value
 * in arrays allocated in one Arena. The last test drives an Arena-backed object through thousands
 * of set calls, then find, erase and members, and checks that lookups and key order hold after a
 * large unordered insert.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vorn_events/canonical.hpp"
#include "vorn_json/arena.hpp"
#include "vorn_json/value.hpp"

using vorn::events::canonical_json;
using vorn::events::CanonError;
using vorn::json::Arena;
using vorn::json::Value;

namespace {

// Wraps inner in levels single-element arrays allocated in arena. For example, nest(x, 0) is x
// itself and nest(x, 2) is [[x]].
Value nest(Arena& arena, Value inner, int levels) {
  for (int i = 0; i < levels; ++i) {
    Value one[] = {inner};
    inner = Value::array(arena, one);
  }
  return inner;
}

}  // namespace

// Depth counts from 0 at the root and includes the leaf even when it is a scalar. With 256
// wrappers the scalar sits at depth 256 and passes; with 257 wrappers it sits at depth 257 and is
// refused.
TEST(Canonical, DepthLimitCountsScalarsToo) {
  Arena arena;
  EXPECT_TRUE(canonical_json(nest(arena, Value::uint(1), 256)).has_value());
  EXPECT_EQ(canonical_json(nest(arena, Value::uint(1), 257)).error(), CanonError::DepthExceeded);
  // 257 nested empty arrays: the innermost is itself at depth 256.
  EXPECT_TRUE(canonical_json(nest(arena, Value::array(arena, {}), 256)).has_value());
  EXPECT_EQ(canonical_json(nest(arena, Value::array(arena, {}), 257)).error(), CanonError::DepthExceeded);
}

TEST(Canonical, DoublesTheParserNeverProduces) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(canonical_json(Value::dbl(d)).error(), CanonError::NonIntegerNumber);
  }
}

// Integral doubles within plus or minus 2^53-1 print as plain integers. In the cases here, 2^63,
// 1e19, 2^64 and -2^63 give UnsafeInteger, while 2^65 and -1e19 give NonIntegerNumber.
TEST(Canonical, DoubleEdgesOfTheIntegerRange) {
  EXPECT_EQ(canonical_json(Value::dbl(9007199254740991.0)).value(), "9007199254740991");
  EXPECT_EQ(canonical_json(Value::dbl(-9007199254740991.0)).value(), "-9007199254740991");
  EXPECT_EQ(canonical_json(Value::dbl(9223372036854775808.0)).error(), CanonError::UnsafeInteger);
  EXPECT_EQ(canonical_json(Value::dbl(-9223372036854775808.0)).error(), CanonError::UnsafeInteger);
  EXPECT_EQ(canonical_json(Value::dbl(18446744073709551616.0)).error(), CanonError::UnsafeInteger);
  EXPECT_EQ(canonical_json(Value::dbl(36893488147419103232.0)).error(), CanonError::NonIntegerNumber);
  EXPECT_EQ(canonical_json(Value::dbl(-1e19)).error(), CanonError::NonIntegerNumber);
  EXPECT_EQ(canonical_json(Value::dbl(1e19)).error(), CanonError::UnsafeInteger);
  EXPECT_EQ(canonical_json(Value::dbl(0.0)).value(), "0");
  EXPECT_EQ(canonical_json(Value::dbl(-0.0)).error(), CanonError::NegativeZero);
  // The integer kinds are range-checked too: INT64_MIN lies below -(2^53-1) and is refused.
  EXPECT_EQ(canonical_json(Value::neg_int(INT64_MIN)).error(), CanonError::UnsafeInteger);
}

TEST(ObjectInsert, LargeObjectsStayOrderedThroughTheSideRun) {
  Arena arena;
  Value object = Value::object(arena);
  // Descending insertion exercises both the in-place and the deferred path.
  std::vector<std::string> keys;
  for (int i = 5000; i > 0; --i) {
    std::string key = "k";
    // 7919 and 10007 are prime and i stays below 10007, so every key is distinct, and the
    // member_count check after erase depends on that. The largest product, 5000 * 7919, still fits
    // in an int.
    key += std::to_string(i * 7919 % 10007);
    keys.push_back(key);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) object.set(arena, keys[i], Value::uint(i));
  // Samples every 97th key. Each value is its insertion index, so a member filed under the wrong
  // key would read back a different index.
  for (std::size_t i = 0; i < keys.size(); i += 97) {
    ASSERT_NE(object.find(keys[i]), nullptr);
    EXPECT_EQ(object.find(keys[i])->as_uint(), i);
  }
  EXPECT_TRUE(object.erase(keys[10]));
  EXPECT_EQ(object.find(keys[10]), nullptr);
  EXPECT_EQ(object.member_count(), keys.size() - 1);
  auto members = object.members();
  ASSERT_EQ(members.size(), keys.size() - 1);
  // Strictly increasing keys show that the erase left no gap or duplicate, and that byte order
  // survived all 5000 inserts.
  for (std::size_t i = 1; i < members.size(); ++i) EXPECT_LT(members[i - 1].key, members[i].key);
}
