#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vorn_json/reader.hpp"
#include "vorn_json/writer.hpp"

namespace vorn::json {
namespace {

TEST(Writer, MembersInKeyOrderWithoutWhitespace) {
  Arena arena;
  Value root = Value::object(arena);
  root.set(arena, "b", Value::uint(1));
  std::vector<Value> items{Value::boolean(true), Value::null()};
  root.set(arena, "a", Value::array(arena, items));
  root.set(arena, "c", Value::string(arena, "x\ny"));
  EXPECT_EQ(to_string(root), R"({"a":[true,null],"b":1,"c":"x\ny"})");
}

TEST(Writer, EmptyContainersAndScalars) {
  Arena arena;
  std::vector<Value> items{Value::array(arena, {}), Value::object(arena), Value::boolean(false),
                           Value::string(arena, ""), Value::uint(0)};
  EXPECT_EQ(to_string(Value::array(arena, items)), R"([[],{},false,"",0])");
}

TEST(Writer, IntegersAtTheirLimits) {
  Arena arena;
  std::vector<Value> items{Value::uint(std::numeric_limits<std::uint64_t>::max()),
                           Value::neg_int(std::numeric_limits<std::int64_t>::min()), Value::neg_int(-1)};
  EXPECT_EQ(to_string(Value::array(arena, items)), "[18446744073709551615,-9223372036854775808,-1]");
}

struct QuoteCase {
  std::string text;
  std::string quoted;
};

class Quoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quoting, EscapesOnlyWhatItMust) {
  std::string out;
  append_quoted(GetParam().text, out);
  EXPECT_EQ(out, GetParam().quoted);
}

std::string with_nul(std::string a, std::string b) {
  a.push_back('\0');
  return a + b;
}

INSTANTIATE_TEST_SUITE_P(
    Strings, Quoting,
    ::testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"plain", R"("plain")"},
                      QuoteCase{"\"\\", R"("\"\\")"}, QuoteCase{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
                      QuoteCase{"\x1f", R"("\u001f")"}, QuoteCase{"\x01\x0b\x0e", R"("\u0001\u000b\u000e")"},
                      QuoteCase{with_nul("a", "b"), R"("a\u0000b")"},
                      // Solidus, DEL and non-ASCII stay raw bytes.
                      QuoteCase{"\xc3\xa9/", "\"\xc3\xa9/\""}, QuoteCase{"\x7f", "\"\x7f\""},
                      QuoteCase{"\xf0\x9f\x98\x80\xe2\x80\xa8", "\"\xf0\x9f\x98\x80\xe2\x80\xa8\""},
                      // Long enough for the block scan, with escapes on both sides of a block edge.
                      QuoteCase{"0123456789abcde\"0123456789abcdef\n0123456789",
                                R"("0123456789abcde\"0123456789abcdef\n0123456789")"},
                      QuoteCase{std::string(31, 'x') + "\x1f", std::string("\"") + std::string(31, 'x') + "\\u001f\""}));

// Every length around the word-sized fast paths, with one byte that must
// (or must not) be escaped at every position: the tree writer agrees with
// the run-by-run quoting.
class QuotingAtEveryPosition : public ::testing::TestWithParam<char> {};

TEST_P(QuotingAtEveryPosition, MatchesRunByRunQuoting) {
  for (std::size_t n = 1; n <= 40; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      std::string text(n, 'k');
      text[at] = GetParam();
      std::string expected;
      append_quoted(text, expected);
      EXPECT_EQ(to_string(Value::string_view_of(text)), expected) << "length " << n << " position " << at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, QuotingAtEveryPosition,
                         ::testing::Values('"', '\\', '\0', '\x1f', ' ', '\x7f', '\x80', '\xff', '!', '#', '[', ']'));

TEST(Writer, AppendsAfterExistingText) {
  std::string out = "head:";
  append_quoted("a\"b", out);
  append_double(0.5, out);
  write(Value::uint(7), out);
  EXPECT_EQ(out, R"(head:"a\"b"0.57)");
}

TEST(Writer, ManyAppendsToOneStringKeepEverything) {
  std::string out;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    append_quoted("k", out);
    expected += "\"k\"";
  }
  EXPECT_EQ(out, expected);
}

struct DoubleCase {
  double value;
  std::string text;
};

class DoubleForms : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleForms, AreWrittenShortestInTheirNotation) {
  std::string out;
  append_double(GetParam().value, out);
  EXPECT_EQ(out, GetParam().text);
  EXPECT_EQ(to_string(Value::dbl(GetParam().value)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, DoubleForms,
    ::testing::Values(DoubleCase{100.0, "100.0"}, DoubleCase{0.0, "0.0"}, DoubleCase{-0.0, "-0.0"},
                      DoubleCase{3.0, "3.0"}, DoubleCase{2.5, "2.5"}, DoubleCase{-1234.5, "-1234.5"},
                      DoubleCase{0.1, "0.1"}, DoubleCase{0.1 + 0.2, "0.30000000000000004"},
                      DoubleCase{0.00001, "0.00001"}, DoubleCase{-0.000015, "-0.000015"},
                      DoubleCase{0.000123, "0.000123"}, DoubleCase{1e-6, "1e-6"}, DoubleCase{1.5e-7, "1.5e-7"},
                      DoubleCase{1.25e-10, "1.25e-10"}, DoubleCase{1e15, "1000000000000000.0"},
                      DoubleCase{999999999999999.9, "999999999999999.9"},
                      DoubleCase{9007199254740993.0, "9007199254740992.0"}, DoubleCase{1e16, "1e+16"},
                      DoubleCase{12345678901234567.0, "1.2345678901234568e+16"}, DoubleCase{1e21, "1e+21"},
                      DoubleCase{-1e100, "-1e+100"},
                      DoubleCase{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
                      DoubleCase{std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
                      DoubleCase{std::numeric_limits<double>::denorm_min(), "5e-324"},
                      DoubleCase{-std::numeric_limits<double>::denorm_min(), "-5e-324"}));

struct RoundTripCase {
  std::string text;
  std::string written;
};

class ParsedRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ParsedRoundTrip, WritesTheCompactForm) {
  auto doc = parse(GetParam().text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  std::string written = to_string(doc->root);
  EXPECT_EQ(written, GetParam().written);
  auto again = parse(written);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(to_string(again->root), written);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParsedRoundTrip,
    ::testing::Values(
        RoundTripCase{" { \"b\" : 1 ,\n \"a\" : [ 1.50 , -0 , 1E2 , 7 , -7 ] } ", R"({"a":[1.5,-0.0,100.0,7,-7],"b":1})"},
        RoundTripCase{"3.0", "3.0"}, RoundTripCase{"2.5", "2.5"}, RoundTripCase{"1e21", "1e+21"},
        RoundTripCase{"1E-7", "1e-7"}, RoundTripCase{"0.1e1", "1.0"},
        RoundTripCase{"18446744073709551616", "1.8446744073709552e+19"},
        RoundTripCase{"-9223372036854775809", "-9.223372036854776e+18"},
        RoundTripCase{"1e-400", "0.0"}, RoundTripCase{"-1e-400", "-0.0"},
        RoundTripCase{R"({"a":1,"a":2})", R"({"a":2})"},
        RoundTripCase{R"("\u00e9\/\u001F\ud83d\ude00\u007f")", "\"\xc3\xa9/\\u001f\xf0\x9f\x98\x80\x7f\""},
        RoundTripCase{R"({"z":{"y":[{"x":null,"w":true}]},"":false})", R"({"":false,"z":{"y":[{"w":true,"x":null}]}})"}));

// Text kept with borrowed strings lets the writer copy containers it would give
// back unchanged: texts that are nearly that form must still come out as
// the writer makes them.
TEST_P(ParsedRoundTrip, WritesTheCompactFormFromBorrowedText) {
  std::string text = GetParam().text;
  auto doc = parse(text, Strings::BorrowedWithText);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(to_string(doc->root), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    NearlyCompact, ParsedRoundTrip,
    ::testing::Values(RoundTripCase{R"({"a":[1,{"b":"c"}],"d":{}})", R"({"a":[1,{"b":"c"}],"d":{}})"},
                      RoundTripCase{R"([[1,2],[-3,0],[18446744073709551615,-9223372036854775808]])",
                                    R"([[1,2],[-3,0],[18446744073709551615,-9223372036854775808]])"},
                      RoundTripCase{R"([[1],[-0]])", R"([[1],[-0.0]])"},
                      RoundTripCase{R"([[1],[1.0]])", R"([[1],[1.0]])"},
                      RoundTripCase{R"([[1],[1e2]])", R"([[1],[100.0]])"},
                      RoundTripCase{R"([[1],[18446744073709551616]])", R"([[1],[1.8446744073709552e+19]])"},
                      RoundTripCase{R"([[1],[1 ]])", R"([[1],[1]])"},
                      RoundTripCase{R"([{"a":1},{"b":1,"a":2}])", R"([{"a":1},{"a":2,"b":1}])"},
                      RoundTripCase{R"([{"a":1},{"a":1,"a":2}])", R"([{"a":1},{"a":2}])"},
                      RoundTripCase{R"([["A"],["A"]])", R"([["A"],["A"]])"},
                      RoundTripCase{R"([{"A":1},{"A":1}])", R"([{"A":1},{"A":1}])"},
                      RoundTripCase{R"([["\/"],[""]])", "[[\"/\"],[\"\x7f\"]]"}));

struct ChangeCase {
  const char* name;
  void (*change)(Value& root, Arena& arena);
  std::string written;
};

class ChangeBelowCopiedText : public ::testing::TestWithParam<ChangeCase> {};

// A change anywhere under a container read from plain text must show in
// what is written, however the change reached it.
TEST_P(ChangeBelowCopiedText, IsWritten) {
  std::string text = R"({"a":{"b":{"c":1}},"d":[[1],[2]],"e":{"f":[3]}})";
  auto doc = parse(text, Strings::BorrowedWithText);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(to_string(doc->root), text);
  GetParam().change(doc->root, doc->arena);
  EXPECT_EQ(to_string(doc->root), GetParam().written);
}

// root[outer][inner] as a handle of its own, reached through const
// lookups only: the change cannot be seen on the way down.
Value handle(const Value& root, std::string_view outer, std::string_view inner) {
  return *root.find_member(outer)->value.find(inner);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeBelowCopiedText,
    ::testing::Values(
        ChangeCase{"SetDeepThroughHandleCopies",
                   [](Value& root, Arena& arena) { handle(root, "a", "b").set(arena, "c", Value::uint(2)); },
                   R"({"a":{"b":{"c":2}},"d":[[1],[2]],"e":{"f":[3]}})"},
        ChangeCase{"AddKeyDeep",
                   [](Value& root, Arena& arena) { handle(root, "a", "b").set(arena, "a", Value::null()); },
                   R"({"a":{"b":{"a":null,"c":1}},"d":[[1],[2]],"e":{"f":[3]}})"},
        ChangeCase{"PushBackDeep",
                   [](Value& root, Arena& arena) { handle(root, "e", "f").push_back(arena, Value::boolean(true)); },
                   R"({"a":{"b":{"c":1}},"d":[[1],[2]],"e":{"f":[3,true]}})"},
        ChangeCase{"EraseDeep", [](Value& root, Arena&) { handle(root, "a", "b").erase("c"); },
                   R"({"a":{"b":{}},"d":[[1],[2]],"e":{"f":[3]}})"},
        ChangeCase{"WriteThroughFind",
                   [](Value& root, Arena&) { *root.find("a")->find("b") = Value::uint(5); },
                   R"({"a":{"b":5},"d":[[1],[2]],"e":{"f":[3]}})"},
        ChangeCase{"PushBackThroughItemHandle",
                   [](Value& root, Arena& arena) {
                     Value first = root.find_member("d")->value.items().front();
                     first.push_back(arena, Value::uint(9));
                   },
                   R"({"a":{"b":{"c":1}},"d":[[1,9],[2]],"e":{"f":[3]}})"},
        ChangeCase{"SetOnRoot", [](Value& root, Arena& arena) { root.set(arena, "d", Value::uint(0)); },
                   R"({"a":{"b":{"c":1}},"d":0,"e":{"f":[3]}})"},
        ChangeCase{"EraseBetweenUnchangedMembers", [](Value& root, Arena&) { root.erase("d"); },
                   R"({"a":{"b":{"c":1}},"e":{"f":[3]}})"},
        ChangeCase{"NewKeyBetweenUnchangedMembers",
                   [](Value& root, Arena& arena) { root.set(arena, "c", Value::uint(1)); },
                   R"({"a":{"b":{"c":1}},"c":1,"d":[[1],[2]],"e":{"f":[3]}})"},
        ChangeCase{"UnchangedValuesSwapped",
                   [](Value& root, Arena& arena) {
                     Value a = *root.find("a");
                     Value e = *root.find("e");
                     root.set(arena, "a", e);
                     root.set(arena, "e", a);
                   },
                   R"({"a":{"f":[3]},"d":[[1],[2]],"e":{"b":{"c":1}}})"}),
    [](const ::testing::TestParamInfo<ChangeCase>& named) { return std::string(named.param.name); });

}  // namespace
}  // namespace vorn::json
