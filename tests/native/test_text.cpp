/*
 * Tests the text helpers. compare_ids orders numeric ids first by value and then by bytes. The
 * UTF-16 helpers give length and ordering as if the UTF-8 input were UTF-16 code units. is_nfc
 * accepts composed text and rejects decomposed text. normalize_tags removes duplicates and sorts
 * in UTF-16 order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vorn_text/tags.hpp"
#include "vorn_text/compare_ids.hpp"
#include "vorn_text/nfc.hpp"
#include "vorn_text/utf.hpp"

using namespace vorn;

TEST(CompareIds, NumericFirstByValueThenBytes) {
  std::vector<std::string_view> ids = {"b", "10", "-1", "9", "a", "010"};
  std::sort(ids.begin(), ids.end(), [](auto a, auto b) { return text::compare_ids(a, b) < 0; });
  // "010" and "10" have the same value, so the bytes decide: '0' sorts before '1'. Non-numeric ids
  // follow all numeric ones.
  EXPECT_EQ(ids, (std::vector<std::string_view>{"-1", "9", "010", "10", "a", "b"}));

  std::vector<std::string_view> more = {"b1", "0100", "a", "10", "2", "0", "-0", "-9", "-10"};
  std::sort(more.begin(), more.end(), [](auto a, auto b) { return text::compare_ids(a, b) < 0; });
  // "-0" and "0" tie at value zero and '-' sorts below '0'. "0100" is 100, so it comes after "10".
  // "b1" is not numeric.
  EXPECT_EQ(more, (std::vector<std::string_view>{"-10", "-9", "-0", "0", "2", "10", "0100", "a", "b1"}));
}

TEST(CompareIds, NotNumericShapes) {
  // Each of these sorts after every numeric id, whatever its digits.
  for (std::string_view s : {"", "-", "+1", "1.0", " 1", "1 "}) {
    // A 23-digit number still counts as numeric, so numeric ids are compared without being limited
    // to a fixed-width integer.
    EXPECT_TRUE(text::compare_ids("99999999999999999999999", s) < 0) << s;
  }
  // Equal value 7, so the byte tie-break puts "007" first.
  EXPECT_TRUE(text::compare_ids("007", "7") < 0);
  EXPECT_TRUE(text::compare_ids("7", "7") == 0);
  EXPECT_TRUE(text::compare_ids("-000", "0") < 0);
}

TEST(Utf16, LengthAndOrder) {
  EXPECT_EQ(text::utf16_length("abc"), 3u);
  EXPECT_EQ(text::utf16_length("\xc3\xa9"), 1u);          // U+00E9
  EXPECT_EQ(text::utf16_length("\xef\xbd\xa1"), 1u);      // U+FF61
  EXPECT_EQ(text::utf16_length("\xf0\x9f\x98\x80"), 2u);  // U+1F600
  // U+1F600 (lead surrogate D83D) sorts before U+FF61 in UTF-16 order.
  EXPECT_TRUE(text::compare_utf16("\xf0\x9f\x98\x80", "\xef\xbd\xa1") < 0);
  // A proper prefix sorts first.
  EXPECT_TRUE(text::compare_utf16("a", "ab") < 0);
  // Both characters are single BMP code units, so here UTF-16 order matches code point order.
  EXPECT_TRUE(text::compare_utf16("\xc3\xa9", "\xef\xbd\xa1") < 0);
  // Same lead surrogate, so the trail unit decides.
  EXPECT_TRUE(text::compare_utf16("\xf0\x9f\x98\x80", "\xf0\x9f\x98\x81") < 0);
}

TEST(Nfc, ComposedAcceptedDecomposedRefused) {
  EXPECT_TRUE(text::is_nfc(""));
  EXPECT_TRUE(text::is_nfc("\xc3\xa9"));
  EXPECT_FALSE(text::is_nfc("e\xcc\x81"));
  EXPECT_TRUE(text::is_nfc("\xea\xb0\x80"));  // precomposed Hangul syllable
  EXPECT_FALSE(text::is_nfc("\xe1\x84\x80\xe1\x85\xa1"));  // the same as conjoining jamo
}

TEST(NormalizeTags, DedupesAndSortsByUtf16) {
  std::vector<std::string_view> tags = {"b", "a", "b", "A"};
  // Duplicates are dropped. 'A' sorts before 'a' because the order is by code unit, with no case
  // folding.
  EXPECT_EQ(text::normalize_tags(tags), (std::vector<std::string_view>{"A", "a", "b"}));
  std::vector<std::string_view> wide = {"\xef\xbd\x9e", "\xf0\x9f\x98\x80", "\xef\xbd\x9e"};
  // The character encoded as a surrogate pair comes first, as in LengthAndOrder, even though its
  // UTF-8 bytes are higher. The repeated tag is kept only once.
  EXPECT_EQ(text::normalize_tags(wide), (std::vector<std::string_view>{"\xf0\x9f\x98\x80", "\xef\xbd\x9e"}));
  // An empty input yields an empty result rather than an error.
  EXPECT_TRUE(text::normalize_tags({}).empty());
}
