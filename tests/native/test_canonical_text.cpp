/*
 * Checks the one-pass text canonicaliser against parsing into a tree and calling canonical_json.
 * Whenever the fast path accepts an input, both routes must give the same text and the same UTF-16
 * unit count. Inputs it declines, such as unsorted or duplicate keys, the key __proto__,
 * non-integer or out-of-range numbers, escapes, invalid or non-NFC text and syntax errors, are
 * left to the tree path. Further tests tie its nesting limit to the reader's and check the
 * per-member callback form, canonical_members_from_text.
 */
#include <gtest/gtest.h>

#include <string>

#include "vorn_events/canonical.hpp"
#include "vorn_events/canonical_text.hpp"
#include "vorn_json/reader.hpp"
#include "vorn_text/utf.hpp"

namespace {

// Result of one fast-path attempt: whether it was taken, the canonical text as an owned string,
// and that text's length in UTF-16 units.
struct Outcome {
  bool fast;
  std::string text;
  std::size_t units = 0;
};

// The canonical view becomes an owned string while scratch is still alive. When the path declines,
// text stays empty and units keeps whatever value the call left in it.
Outcome fast_path(std::string_view input) {
  std::string scratch;
  std::string_view canonical;
  std::size_t units = 0;
  bool ok = vorn::events::canonical_from_text(input, scratch, canonical, units);
  return {ok, ok ? std::string(canonical) : std::string(), units};
}

}  // namespace

// The one-pass path may only ever agree with parse-then-canonicalise.
class CanonicalShape : public ::testing::TestWithParam<const char*> {};

TEST_P(CanonicalShape, TakenAndAgreesWithTheTreePath) {
  std::string_view input = GetParam();
  Outcome fast = fast_path(input);
  ASSERT_TRUE(fast.fast) << input;
  auto doc = vorn::json::parse(input);
  ASSERT_TRUE(doc.has_value());
  auto tree = vorn::events::canonical_json(doc->root);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(fast.text, *tree);
  // The unit count the fast path reports must equal the UTF-16 length of the tree path's text, not
  // its byte length.
  EXPECT_EQ(fast.units, vorn::text::utf16_length(*tree));
}

// Whitespace around tokens is accepted and dropped. Keys that only share a prefix with __proto__
// are fine, while that exact key is declined below.
INSTANTIATE_TEST_SUITE_P(Inputs, CanonicalShape,
                         ::testing::Values("{}", "[]", "0", "-1", "9007199254740991", "-9007199254740991", "true",
                                           " null ", "\"\"", "{\"a\":1,\"b\":[true,false,null]}",
                                           "{ \"a\" : [ 1 , 2 ] ,\n\t\"b\" : {} }", "\"\xc3\xa9\xf0\x9f\x98\x80\"",
                                           "{\"\xc3\xa9\":\"\xea\xb0\x80\"}", "[[[[[[[[[[1]]]]]]]]]]",
                                           "{\"a\":{\"b\":{\"c\":\"/\"}}}", "{\"__prot\":1,\"__protp\":2}"));

class NotCanonicalShape : public ::testing::TestWithParam<const char*> {};

TEST_P(NotCanonicalShape, LeftToTheTreePath) { EXPECT_FALSE(fast_path(GetParam()).fast) << GetParam(); }

// Each of these inputs must make the fast path decline. None is compared with the tree path, which
// may accept it, as with out-of-order keys, or refuse it.
INSTANTIATE_TEST_SUITE_P(Inputs, NotCanonicalShape,
                         ::testing::Values("", " ", "{\"b\":1,\"a\":2}", "{\"a\":1,\"a\":2}", "{\"__proto__\":1}",
                                           "1.0", "1e3", "-0", "01", "9007199254740992", "12345678901234567",
                                           "\"a\\nb\"", "\"\\u00e9\"", "\"e\xcc\x81\"", "{\"e\xcc\x81\":1}",
                                           "{\"\xef\xbd\xa1\":1,\"\xf0\x9f\x98\x80\":2}", "\"\xff\"", "\"\xc0\xaf\"",
                                           "\"\xed\xa0\x80\"", "\"a\x01\"", "[1,]", "[1] x", "tru", "nul", "{\"a\"1}",
                                           "+1", "-", "[", "\"abc"));

TEST(CanonicalShape, NestingStopsWhereTheReaderStops) {
  // 127 nested arrays are accepted and 128 are declined, the same count at which the reader
  // reports its recursion limit.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(fast_path(ok).fast);
  EXPECT_FALSE(fast_path(deep).fast);
}

TEST(CanonicalShape, MemberNestingCountsTheObjectAroundThem) {
  auto members = [](int levels) {
    std::string text = "{\"r\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    std::string scratch;
    return vorn::events::canonical_members_from_text(text, scratch,
                                                     [](std::string_view, std::string_view, std::size_t) { return true; });
  };
  // The surrounding object counts as one level, so 126 arrays make 127 levels in all.
  EXPECT_TRUE(members(126));
  EXPECT_FALSE(members(127));  // 128 levels with the object: the reader refuses it too
}

TEST(CanonicalShape, MembersArriveInKeyOrderWithTheirOwnText) {
  std::string scratch;
  std::string seen;
  // Members reach the callback in key order, each with its value's canonical text and unit count.
  // "[1, 2]" loses its space and gives 5 units. The second value has 6 units before its string, 2
  // for the four-byte character and 2 for the closing quote and brace, so 10 in all.
  bool ok = vorn::events::canonical_members_from_text(
      "{\"a\": [1, 2], \"b\":{\"x\":\"\xf0\x9f\x98\x80\"}}", scratch,
      [&](std::string_view key, std::string_view text, std::size_t units) {
        seen += std::string(key) + "=" + std::string(text) + "/" + std::to_string(units) + ";";
        return true;
      });
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen, "a=[1,2]/5;b={\"x\":\"\xf0\x9f\x98\x80\"}/10;");
}
