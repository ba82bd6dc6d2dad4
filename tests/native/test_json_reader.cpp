/*
 * Exercises the JSON reader first against a fixture file of inputs and expected outcomes, then
 * through targeted cases. These cover invalid UTF-8, nesting limits, duplicate keys, key sorting
 * at many sizes, long strings, number forms and errors, escapes, error positions, text ownership
 * and parse_knowing. Errors are compared as whole messages, including line and byte-counted
 * column, so both wording and position are checked. Accepted texts are checked through to_string,
 * whose output, as these tests show, lists object members in unsigned byte order of their keys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vorn_json/reader.hpp"
#include "vorn_json/writer.hpp"

namespace vorn::json {
namespace {

// One line of the reader fixture: an input text and either success or the
// exact error text.
struct FixtureCase {
  // One-based number of the line in the file, counting blank lines, so traces and test names point
  // at the real line.
  std::size_t line = 0;
  std::string input;
  bool ok = false;
  std::string error;
};

// Each fixture line is itself a JSON object, decoded with the reader under
// test: a reader broken badly enough to misread the fixture fails loudly here.
std::vector<FixtureCase> load_fixture() {
  std::vector<FixtureCase> cases;
  // Binary mode keeps carriage returns and every other byte as written. If the file cannot be
  // opened, the loop reads nothing and the list is empty.
  std::ifstream in(VORN_FIXTURES_DIR "/json_reader_cases.jsonl", std::ios::binary);
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    FixtureCase c;
    c.line = number;
    auto doc = parse(line);
    // Fields missing from a readable line keep their defaults: empty input, ok false, empty error.
    if (doc && doc->root.is_object()) {
      if (const Value* input = doc->root.find("input"); input && input->is_string())
        c.input = std::string(input->as_string());
      if (const Value* ok = doc->root.find("ok"); ok && ok->is_bool()) c.ok = ok->as_bool();
      if (const Value* error = doc->root.find("error"); error && error->is_string())
        c.error = std::string(error->as_string());
    } else {
      c.error = "unreadable fixture line";
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// Loaded once, on first call. INSTANTIATE_TEST_SUITE_P calls this while tests are being
// registered, and a function-local static avoids depending on the order of namespace-scope
// initialisation.
const std::vector<FixtureCase>& fixture() {
  static const std::vector<FixtureCase> cases = load_fixture();
  return cases;
}

class ReaderFixture : public ::testing::TestWithParam<std::size_t> {};

// Guards against a missing or empty fixture, which would otherwise produce zero parameterised
// cases without any failure.
TEST(ReaderFixtureFile, IsReadable) { ASSERT_FALSE(fixture().empty()); }

TEST_P(ReaderFixture, MatchesExpectedOutcome) {
  const FixtureCase& c = fixture()[GetParam()];
  SCOPED_TRACE("fixture line " + std::to_string(c.line));
  auto doc = parse(c.input);
  if (!c.ok) {
    ASSERT_FALSE(doc.has_value()) << "input parsed but should fail with: " << c.error;
    EXPECT_EQ(doc.error(), c.error);
    return;
  }
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // What the writer makes of an accepted text reads back to the same text.
  std::string written = to_string(doc->root);
  // Compares two writer outputs rather than the input, so the fixture's spacing, escapes and
  // number spelling need not survive a round trip.
  auto again = parse(written);
  ASSERT_TRUE(again.has_value()) << again.error() << " in " << written;
  EXPECT_EQ(to_string(again->root), written);
}

// Strings that borrow the text read exactly as copied ones.
TEST_P(ReaderFixture, BorrowingStringsChangesNothing) {
  const FixtureCase& c = fixture()[GetParam()];
  SCOPED_TRACE("fixture line " + std::to_string(c.line));
  auto copied = parse(c.input);
  // c.input lives for the whole test, so strings borrowed from it stay readable while both
  // documents are compared.
  auto borrowed = parse(c.input, Strings::Borrowed);
  ASSERT_EQ(copied.has_value(), borrowed.has_value());
  if (!copied) {
    EXPECT_EQ(borrowed.error(), copied.error());
    return;
  }
  EXPECT_EQ(to_string(borrowed->root), to_string(copied->root));
}

// One case per fixture line, named after its file line, e.g. line12, so a skipped blank line does
// not shift the names.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderFixture, ::testing::Range<std::size_t>(0, fixture().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           return "line" + std::to_string(fixture()[param.param].line);
                         });

// Returns the literal (parsed) on success, so an expectation of an error shows the mismatch
// directly.
std::string error_of(std::string_view text) {
  auto doc = parse(text);
  return doc ? std::string("(parsed)") : doc.error();
}

struct ErrorCase {
  std::string text;
  std::string error;
};

class InvalidUtf8 : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(InvalidUtf8, IsReportedAtTheOffendingByte) { EXPECT_EQ(error_of(GetParam().text), GetParam().error); }

// Columns count bytes from 1 and point at the first byte that cannot belong to a valid sequence.
// In "ab" followed by a two-byte lead, the lead sits at column 4 and the non-continuation byte
// after it at column 5. Input that ends inside a sequence reports EOF at the last byte read. The
// 20-character prefix puts the bad byte at column 22.
INSTANTIATE_TEST_SUITE_P(
    Strings, InvalidUtf8,
    ::testing::Values(ErrorCase{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
                      ErrorCase{"\"\x80\"", "invalid unicode code point at line 1 column 2"},
                      ErrorCase{"\"ab\xc3\x28\"", "invalid unicode code point at line 1 column 5"},
                      ErrorCase{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
                      ErrorCase{"\"\xe0\x80\xaf\"", "invalid unicode code point at line 1 column 3"},
                      ErrorCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
                      ErrorCase{"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
                      ErrorCase{"\"\xf5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
                      ErrorCase{"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
                      ErrorCase{"{\"\xff\":1}", "invalid unicode code point at line 1 column 3"},
                      ErrorCase{"[\"\\n\xff\"]", "invalid unicode code point at line 1 column 5"},
                      ErrorCase{"\"0123456789abcdefghij\xff\"", "invalid unicode code point at line 1 column 22"},
                      ErrorCase{"\"\xc3", "EOF while parsing a string at line 1 column 2"},
                      ErrorCase{"\"\xf0\x9f\x98", "EOF while parsing a string at line 1 column 4"}));

TEST(Reader, AcceptsWellFormedMultibyteText) {
  // The bytes between the quotes must come back exactly as written.
  std::string text = "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf\"";
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->root.as_string(), text.substr(1, text.size() - 2));
}

TEST(Reader, DeepNestingStopsAtTheLimit) {
  // The 128th bracket is the one refused. Each object opener is 5 bytes, so the 128th opener
  // starts at column 127 * 5 + 1 = 636.
  EXPECT_EQ(error_of(std::string(10000, '[')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");

  // Exactly MAX_JSON_NESTING levels still parse.
  std::string deepest = std::string(MAX_JSON_NESTING, '[') + std::string(MAX_JSON_NESTING, ']');
  EXPECT_TRUE(parse(deepest).has_value());
}

TEST(Reader, LastDuplicateKeyWins) {
  auto doc = parse(R"({"b":1,"a":2,"b":3,"a":4,"c":5})");
  ASSERT_TRUE(doc.has_value());
  // Each key keeps its last value, and the writer lists keys sorted rather than in input order.
  EXPECT_EQ(to_string(doc->root), R"({"a":4,"b":3,"c":5})");
}

TEST(Reader, LargeUnorderedObjectIsSortedAndDeduplicated) {
  // Enough members to leave the small-object path; keys descend, and every
  // key appears twice with the later value to keep.
  std::string text = "{";
  // Two rounds run from k99 down to k0. Round 1's value, i * 10 + 1, is the one that must survive;
  // for example, k7 keeps 71.
  for (int round = 0; round < 2; ++round) {
    for (int i = 99; i >= 0; --i) {
      if (text.size() > 1) text += ',';
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(i * 10 + round);
    }
  }
  text += "}";
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  auto members = doc->root.members();
  ASSERT_EQ(members.size(), 100u);
  // This is byte order, not numeric order: k10 precedes k2.
  for (std::size_t i = 1; i < members.size(); ++i) EXPECT_LT(members[i - 1].key, members[i].key);
  for (const Member& m : members) {
    // Recovers the index from the key to know which value that key must hold.
    std::uint64_t index = std::stoull(std::string(m.key.substr(1)));
    EXPECT_EQ(m.value.as_uint(), index * 10 + 1) << m.key;
  }
}

// Keys that share long prefixes, differ only after byte 16, hold NULs or
// non-ASCII, in shuffled order with repeats: the parsed object must equal
// a map built with last-wins, walked in byte order.
TEST(Reader, ShuffledObjectsOfEverySizeMatchAnOrderedMap) {
  std::vector<std::string> pool = {"",
                                   "a",
                                   std::string("a\0", 2),
                                   std::string("a\0b", 3),
                                   "ab",
                                   "b",
                                   "\xc3\xa9",
                                   "\xef\xbf\xbf",
                                   "\xf0\x9f\x98\x80",
                                   "Z",
                                   "aaaaaaaaaaaaaaaa",
                                   "aaaaaaaaaaaaaaaa0",
                                   "aaaaaaaaaaaaaaaa1",
                                   "aaaaaaaaaaaaaaab",
                                   "aaaaaaaaaaaaaaaa10",
                                   std::string("aaaaaaaaaaaaaaaa\0", 17)};
  // The extra keys let larger objects hold many distinct keys as well as repeats.
  for (int i = 0; i < 300; ++i) pool.push_back("entity-" + std::to_string(i));
  // The fixed seed keeps the shuffled objects the same on every run.
  std::mt19937 rng(7);
  for (std::size_t size : {2u, 16u, 17u, 40u, 1000u}) {
    // std::map<std::string> compares through char_traits<char>, which orders bytes as unsigned
    // char, the order the reader must produce. Assigning by key keeps the last index, matching
    // last-wins.
    std::map<std::string, std::size_t> expected;
    std::string text = "{";
    for (std::size_t i = 0; i < size; ++i) {
      const std::string& key = pool[rng() % pool.size()];
      expected[key] = i;
      if (i != 0) text += ',';
      std::string quoted;
      // append_quoted escapes the embedded NUL bytes so the built text stays valid JSON.
      append_quoted(key, quoted);
      text += quoted + ":" + std::to_string(i);
    }
    text += "}";
    auto doc = parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    auto members = doc->root.members();
    ASSERT_EQ(members.size(), expected.size()) << "size " << size;
    std::size_t i = 0;
    for (const auto& [key, value] : expected) {
      EXPECT_EQ(members[i].key, key) << "size " << size << " position " << i;
      EXPECT_EQ(members[i].value.as_uint(), value) << "size " << size << " key " << key;
      ++i;
    }
  }
}

// A large object that arrives sorted and turns unordered (or repeats a key)
// at any member, before, at or after the size where sorting changes method.
TEST(Reader, SortsObjectsThatTurnUnorderedLate) {
  for (std::size_t size : {17u, 40u}) {
    for (std::size_t at = 1; at < size; ++at) {
      for (bool repeat : {false, true}) {
        std::map<std::string, std::size_t> expected;
        std::string text = "{";
        for (std::size_t i = 0; i < size; ++i) {
          char key[24];
          // Keys are zero-padded, so byte order matches numeric order. At position at, the key
          // becomes k000, a repeat smaller than its predecessor, or the previous key, an adjacent
          // repeat. For example, size 17, at 5 with repeat gives k000..k004, k004, k006.., and
          // k004 must then hold 5.
          std::snprintf(key, sizeof key, "k%03zu", i == at ? (repeat ? at - 1 : 0) : i);
          expected[key] = i;
          text += (i != 0 ? ",\"" : "\"") + std::string(key) + "\":" + std::to_string(i);
        }
        text += "}";
        auto doc = parse(text);
        ASSERT_TRUE(doc.has_value()) << doc.error();
        std::string written = to_string(doc->root);
        std::string want = "{";
        // Builds the expected writer output from the map, so each key appears once with its last
        // value.
        for (const auto& [key, value] : expected)
          want += (want.size() > 1 ? ",\"" : "\"") + key + "\":" + std::to_string(value);
        want += "}";
        EXPECT_EQ(written, want) << "size " << size << " break at " << at;
      }
    }
  }
}

// Strings longer than the reader's copy chunks, as values and as keys.
TEST(Reader, LongStringsSurviveIntact) {
  // Lengths straddle 16 and 4096 and run up to 70000.
  for (std::size_t length : {15u, 16u, 17u, 1000u, 1100u, 3000u, 4096u, 4097u, 70000u}) {
    std::string body;
    for (std::size_t i = 0; i < length; ++i) body.push_back(static_cast<char>('a' + i % 26));
    // Each body appears as an array value, as a key, as an x-prefixed value, and followed by an
    // escape. This checks plain runs as well as a run that ends in a decoded escape.
    std::string text = "[\"" + body + "\",{\"" + body + "\":\"x" + body + "\"},\"" + body + "\\n\"]";
    auto doc = parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    auto items = doc->root.items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].as_string(), body);
    ASSERT_EQ(items[1].members().size(), 1u);
    EXPECT_EQ(items[1].members()[0].key, body);
    EXPECT_EQ(items[1].members()[0].value.as_string(), "x" + body);
    EXPECT_EQ(items[2].as_string(), body + "\n");
  }
}

TEST(Reader, KeysOrderByUnsignedBytes) {
  auto doc = parse("{\"\xc3\xa9\":1,\"z\":2,\"\":3,\"Z\":4,\"a\":5}");
  ASSERT_TRUE(doc.has_value());
  // Sorted by unsigned bytes: the empty key comes first, Z (0x5A) before the lowercase letters,
  // and the multi-byte key last, since its lead byte is at least 0x80.
  EXPECT_EQ(to_string(doc->root), "{\"\":3,\"Z\":4,\"a\":5,\"z\":2,\"\xc3\xa9\":1}");
}

TEST(Reader, FindsMembersByKey) {
  auto doc = parse(R"({"zeta":1,"alpha":{"x":[1,2]},"mid":null})");
  ASSERT_TRUE(doc.has_value());
  const Value* alpha = doc->root.find("alpha");
  ASSERT_NE(alpha, nullptr);
  ASSERT_NE(alpha->find("x"), nullptr);
  EXPECT_EQ(alpha->find("x")->items().size(), 2u);
  // A missing key gives nullptr rather than an error.
  EXPECT_EQ(doc->root.find("missing"), nullptr);
}

struct NumberCase {
  std::string text;
  // kind selects which of the three value fields the test compares.
  Kind kind;
  std::uint64_t uint_value = 0;
  std::int64_t int_value = 0;
  double double_value = 0;
};

NumberCase unsigned_case(std::string text, std::uint64_t v) { return {std::move(text), Kind::UInt, v, 0, 0}; }
NumberCase negative_case(std::string text, std::int64_t v) { return {std::move(text), Kind::NegInt, 0, v, 0}; }
NumberCase double_case(std::string text, double v) { return {std::move(text), Kind::Double, 0, 0, v}; }

class NumberForms : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberForms, ReadAsTheirForm) {
  const NumberCase& c = GetParam();
  auto doc = parse(c.text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // The form is checked as well as the value: 7 is UInt, but 7.0 and 7e0 are Double.
  ASSERT_EQ(doc->root.kind(), c.kind) << c.text;
  switch (c.kind) {
    case Kind::UInt: EXPECT_EQ(doc->root.as_uint(), c.uint_value); break;
    case Kind::NegInt: EXPECT_EQ(doc->root.as_neg_int(), c.int_value); break;
    default: {
      double d = doc->root.as_double();
      // Bit equality: tells -0.0 from 0.0 and catches last-bit rounding.
      EXPECT_EQ(std::signbit(d), std::signbit(c.double_value)) << c.text;
      EXPECT_EQ(d, c.double_value) << c.text;
    }
  }
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Integers without a fraction or exponent stay exact, as UInt up to 2^64-1 and as NegInt down to
// -2^63, so 9007199254740993 keeps its last digit while 9007199254740993.0 rounds to 2^53. Past
// those bounds such literals become Double. Minus zero reads as Double -0.0. Underflow gives a
// signed zero rather than an error, even with an exponent beyond 32 bits. In the last case,
// truncating would round the tie down to ...992, but the trailing 1 lifts it to ...994.
INSTANTIATE_TEST_SUITE_P(
    Literals, NumberForms,
    ::testing::Values(unsigned_case("7", 7), unsigned_case("0", 0), negative_case("-7", -7),
                      double_case("7.0", 7.0), double_case("7e0", 7.0), double_case("-0", -0.0),
                      double_case("-0.0", -0.0), double_case("-0e99999", -0.0), double_case("0e2147483648", 0.0),
                      unsigned_case("9007199254740993", 9007199254740993ull),
                      double_case("9007199254740993.0", 9007199254740992.0),
                      unsigned_case("18446744073709551615", kU64Max),
                      double_case("18446744073709551616", 18446744073709551616.0),
                      double_case("99999999999999999999", 1e20),
                      double_case("123456789012345678901", 123456789012345678901.0),
                      negative_case("-9223372036854775808", kI64Min),
                      negative_case("-9223372036854775807", kI64Min + 1),
                      double_case("-9223372036854775809", -9223372036854775808.0),
                      double_case("-18446744073709551616", -18446744073709551616.0), double_case("0.1", 0.1),
                      double_case("2.5", 2.5), double_case("1E+2", 100.0), double_case("1e-5", 1e-5),
                      double_case("1.7976931348623157e308", std::numeric_limits<double>::max()),
                      double_case("2.2250738585072011e-308", 2.2250738585072009e-308),
                      double_case("5e-324", std::numeric_limits<double>::denorm_min()),
                      double_case("1e-310", 1e-310), double_case("2e-324", 0.0), double_case("1e-400", 0.0),
                      double_case("-1e-400", -0.0), double_case("1e-2147483649", 0.0),
                      double_case("-1e-2147483649", -0.0), double_case("0.0000001e-320", 0.0),
                      // Many digits: correctly rounded, not truncated.
                      double_case("0.30000000000000004", 0.30000000000000004),
                      double_case("9007199254740993.00000000000000000000001", 9007199254740994.0)));

class NumberErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(NumberErrors, AreReported) { EXPECT_EQ(error_of(GetParam().text), GetParam().error); }

// Each column points at the byte where the fault becomes known: 1e309 at its last digit (column
// 5), 01 at the second digit, [-] at the bracket after the minus, and a bare - or 1. at the last
// byte before EOF. In [2e99999999999] the exponent digits start at column 4, so column 13 is the
// tenth digit, before the exponent ends.
INSTANTIATE_TEST_SUITE_P(
    Literals, NumberErrors,
    ::testing::Values(ErrorCase{"1e309", "number out of range at line 1 column 5"},
                      // Overflow found inside a long exponent is reported at that digit.
                      ErrorCase{"[2e99999999999]", "number out of range at line 1 column 13"},
                      // A huge mantissa with a negative exponent still overflows.
                      ErrorCase{std::string("1") + std::string(400, '0') + "e-10", "number out of range at line 1 column 405"},
                      // A tiny value scaled up past the range overflows too.
                      ErrorCase{std::string("0.") + std::string(400, '0') + "1e720", "number out of range at line 1 column 407"},
                      ErrorCase{"01", "invalid number at line 1 column 2"},
                      ErrorCase{"[-]", "invalid number at line 1 column 3"},
                      ErrorCase{"-", "EOF while parsing a value at line 1 column 1"},
                      ErrorCase{"1.", "EOF while parsing a value at line 1 column 2"},
                      ErrorCase{"+1", "expected value at line 1 column 1"}));

TEST(Reader, DecodesEscapes) {
  auto doc = parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00\u0000z")");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  std::string expected = "\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  // NUL and z are appended one at a time because building from a string literal would stop at the
  // NUL.
  expected.push_back('\0');
  expected.push_back('z');
  EXPECT_EQ(doc->root.as_string(), expected);
}

// Long strings take the block scan; a fault at every offset within and
// across blocks must still be located exactly.
TEST(Reader, LocatesFaultsInLongStrings) {
  // Offsets 0 to 39 move the fault through the string and across block boundaries. The reported
  // column is offset + 2, counting the opening quote.
  for (std::size_t offset = 0; offset < 40; ++offset) {
    std::string text = std::string("\"") + std::string(offset, 'x') + std::string("\x01") + std::string(20, 'y') + "\"";
    EXPECT_EQ(error_of(text), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                                  std::to_string(offset + 2));
    // The same walk with a valid escape must decode to the plain characters around a real newline.
    std::string escaped = std::string("\"") + std::string(offset, 'x') + std::string("\\n") + std::string(offset, 'y') + "\"";
    auto doc = parse(escaped);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->root.as_string(), std::string(offset, 'x') + std::string("\n") + std::string(offset, 'y'));
  }
}

TEST(Reader, CountsLinesAndBytesInColumns) {
  EXPECT_EQ(error_of("[\n  \"\xc3\xa9\xc3\xa9\",\n  tru ]"), "expected ident at line 3 column 6");
  EXPECT_EQ(error_of("{\r\n\"a\"\r\n:1,}"), "trailing comma at line 3 column 4");
}

TEST(Reader, ParsedDocumentOwnsItsText) {
  std::string text = R"({"name":"\u00c9lodie","tags":["a","b"]})";
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value());
  // Overwriting the input after parse leaves the document's output unchanged, so by default the
  // document does not read from the caller's text.
  text.assign(text.size(), '#');
  EXPECT_EQ(to_string(doc->root), "{\"name\":\"\xc3\x89lodie\",\"tags\":[\"a\",\"b\"]}");
}

// A known member is stepped over only where it is the top object's member,
// under its key written plainly, with the whole of its bytes there; the
// text reads as it would have read otherwise, errors included.
struct KnownCase {
  const char* text;
  bool stepped;
};

class ReaderKnowing : public ::testing::TestWithParam<KnownCase> {};

TEST_P(ReaderKnowing, StepsOverOnlyTheKnownBytes) {
  const KnownCase& c = GetParam();
  auto kept = parse(R"({"k":"kept"})");
  ASSERT_TRUE(kept.has_value());
  // The known member pairs the key r with the exact value text to look for and the value to use in
  // its place.
  const KnownMember known[] = {{"r", R"({"k":"old"})", kept->root}};
  std::string text = c.text;
  // The plain parse borrows too, so both documents read the same text the same way apart from the
  // stepped member.
  auto plain = parse(text, Strings::Borrowed);
  auto knowing = parse_knowing(text, known);
  ASSERT_EQ(plain.has_value(), knowing.has_value()) << text;
  if (!plain) {
    EXPECT_EQ(knowing.error(), plain.error());
    return;
  }
  std::string expected = to_string(plain->root);
  if (c.stepped) {
    // When stepped, the only expected difference is the value: "old", 5 bytes with its quotes, is
    // replaced by "kept" in the plain output.
    std::string::size_type at = expected.find(R"("old")");
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, 5, R"("kept")");
  }
  EXPECT_EQ(to_string(knowing->root), expected) << text;
}

// Only the first, second and fourth cases step over. The key must be r written plainly, directly
// in the top object and the last of any repeats, with identical value bytes and the document
// otherwise complete.
INSTANTIATE_TEST_SUITE_P(
    Reader, ReaderKnowing,
    ::testing::Values(KnownCase{R"({"r":{"k":"old"}})", true},
                      KnownCase{R"({"a":1, "r" : {"k":"old"},"z":2})", true},
                      KnownCase{R"({"r":{"k":"old"},"r":{"k":"new"}})", false},  // the last of two wins
                      KnownCase{R"({"r":{"k":"new"},"r":{"k":"old"}})", true},
                      KnownCase{R"({"\u0072":{"k":"old"}})", false},             // a copied key
                      KnownCase{R"({"x":{"r":{"k":"old"}}})", false},             // one level down
                      KnownCase{R"([{"r":{"k":"old"}}])", false},
                      KnownCase{R"({"r":{"k":"old"} )", false},                    // ends early
                      KnownCase{R"({"r":{"k":"old"}},)", false},
                      KnownCase{R"({"r":{"k":"old"}})"
                                R"( x)", false},
                      KnownCase{R"({"r":{"k":"ol"}})", false},
                      KnownCase{R"({"r":{"k":"old")", false}));

}  // namespace
}  // namespace vorn::json
