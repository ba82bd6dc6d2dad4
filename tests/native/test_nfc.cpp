// The NFC check against ICU, an independent normaliser, used by this test only.
// Where ICU knows a newer Unicode version than the build, the code points it
// assigned since may differ; every other answer must agree.
#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "utf8proc.h"
#include "vorn_text/nfc.hpp"

using namespace vorn;

namespace {

const icu::Normalizer2& icu_nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) std::abort();
  return *nfc;
}

bool icu_is_nfc(const std::string& utf8) {
  UErrorCode status = U_ZERO_ERROR;
  UBool yes = icu_nfc().isNormalizedUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), status);
  if (U_FAILURE(status)) std::abort();
  return yes != 0;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_of(std::initializer_list<char32_t> cps) {
  std::string out;
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// The build's Unicode version as {major, minor}.
std::pair<int, int> build_version() {
  std::string v(text::UNICODE_VERSION);
  auto dot = v.find('.');
  return {std::stoi(v.substr(0, dot)), std::stoi(v.substr(dot + 1))};
}

// Assigned by ICU's data after the build's Unicode version.
bool newer_than_build(char32_t cp) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(cp), age);
  auto [major, minor] = build_version();
  return age[0] > major || (age[0] == major && age[1] > minor);
}

bool assigned(char32_t cp) {
  auto type = u_charType(static_cast<UChar32>(cp));
  return type != U_UNASSIGNED && type != U_PRIVATE_USE_CHAR && type != U_SURROGATE;
}

// Combining marks in the wide sense: a non-zero combining class, or able to
// compose with the character before it (quick check "Maybe").
std::vector<char32_t> marks() {
  std::vector<char32_t> out;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_surrogate(cp) || !assigned(cp) || newer_than_build(cp)) continue;
    auto c = static_cast<UChar32>(cp);
    if (u_getCombiningClass(c) != 0 || u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) == UNORM_MAYBE) {
      out.push_back(cp);
    }
  }
  return out;
}

std::vector<char32_t> starters() {
  std::vector<char32_t> out;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_surrogate(cp) || !assigned(cp) || newer_than_build(cp)) continue;
    if (u_getCombiningClass(static_cast<UChar32>(cp)) == 0) out.push_back(cp);
  }
  return out;
}

// Starters that begin some canonical pair, by ICU's raw decompositions (Hangul included).
std::set<char32_t> composing_starters() {
  std::set<char32_t> out;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_surrogate(cp)) continue;
    icu::UnicodeString raw;
    if (icu_nfc().getRawDecomposition(static_cast<UChar32>(cp), raw) && raw.countChar32() == 2) {
      char32_t first = static_cast<char32_t>(raw.char32At(0));
      if (u_getCombiningClass(static_cast<UChar32>(first)) == 0) out.insert(first);
    }
  }
  return out;
}

std::string hex(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

}  // namespace

TEST(Nfc, BuildVersionIsTheVendoredData) {
  EXPECT_EQ(text::UNICODE_VERSION, std::string_view(utf8proc_unicode_version()));
  // The comparison below needs ICU data at least as new as the build's.
  UVersionInfo icu;
  u_getUnicodeVersion(icu);
  auto [major, minor] = build_version();
  ASSERT_TRUE(icu[0] > major || (icu[0] == major && icu[1] >= minor))
      << "ICU's Unicode " << int(icu[0]) << "." << int(icu[1]) << " is older than the build's " << text::UNICODE_VERSION;
}

TEST(Nfc, EveryCodePointAloneAgreesWithIcu) {
  std::vector<char32_t> differing, newer;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_surrogate(cp)) continue;
    std::string s = utf8_of({cp});
    if (text::is_nfc(s) == icu_is_nfc(s)) continue;
    (newer_than_build(cp) ? newer : differing).push_back(cp);
  }
  std::string list;
  for (char32_t cp : differing) list += hex(cp) + " ";
  EXPECT_TRUE(differing.empty()) << list;
  // Only characters that ICU's newer data assigned may answer otherwise.
  if (!newer.empty()) {
    std::string assigned_since;
    for (char32_t cp : newer) assigned_since += hex(cp) + " ";
    std::printf("assigned after Unicode %s, answered differently by ICU: %s\n",
                std::string(text::UNICODE_VERSION).c_str(), assigned_since.c_str());
  }
}

TEST(Nfc, StarterMarkPairsAgreeWithIcu) {
  // Every assigned starter with every mark: about 1.5e8 pairs, ten seconds in
  // a release build. A sanitizer build would take many minutes, so there the
  // starters that begin a canonical pair meet every mark and the others a
  // seeded sample, unless VORN_NFC_ALL_PAIRS=1 asks for all.
  const std::vector<char32_t> mark_list = marks();
  const std::vector<char32_t> starter_list = starters();
  const std::set<char32_t> composing = composing_starters();
  ASSERT_GT(mark_list.size(), 900u);
  ASSERT_GT(composing.size(), 400u);
  const char* all = std::getenv("VORN_NFC_ALL_PAIRS");
  const bool every_pair = !SANITIZED || (all != nullptr && std::string_view(all) == "1");

  std::size_t checked = 0;
  std::vector<std::string> differing;
  auto check = [&](char32_t starter, char32_t mark) {
    std::string s = utf8_of({starter, mark});
    ++checked;
    if (text::is_nfc(s) != icu_is_nfc(s) && differing.size() < 20) differing.push_back(hex(starter) + " " + hex(mark));
  };
  for (char32_t starter : composing) {
    for (char32_t mark : mark_list) check(starter, mark);
  }
  if (every_pair) {
    for (char32_t starter : starter_list) {
      if (composing.count(starter) != 0) continue;
      for (char32_t mark : mark_list) check(starter, mark);
    }
  } else {
    std::mt19937_64 rng(15);
    std::uniform_int_distribution<std::size_t> pick_starter(0, starter_list.size() - 1);
    std::uniform_int_distribution<std::size_t> pick_mark(0, mark_list.size() - 1);
    for (int i = 0; i < 1'000'000; ++i) check(starter_list[pick_starter(rng)], mark_list[pick_mark(rng)]);
  }
  std::string list;
  for (const auto& d : differing) list += d + ", ";
  EXPECT_TRUE(differing.empty()) << list;
  std::printf("%zu starter-mark pairs checked\n", checked);
}

TEST(Nfc, SeededMixedSequencesAgreeWithIcu) {
  // Runs of marks after composing starters exercise blocking, reordering and
  // chained compositions, which single pairs cannot.
  const std::vector<char32_t> mark_list = marks();
  const std::set<char32_t> composing_set = composing_starters();
  const std::vector<char32_t> composing(composing_set.begin(), composing_set.end());
  std::mt19937_64 rng(1500);
  std::uniform_int_distribution<std::size_t> pick_mark(0, mark_list.size() - 1);
  std::uniform_int_distribution<std::size_t> pick_starter(0, composing.size() - 1);
  std::uniform_int_distribution<int> length(1, 6);
  std::uniform_int_distribution<int> coin(0, 3);
  std::vector<std::string> differing;
  for (int i = 0; i < 200'000; ++i) {
    std::string s;
    for (int k = length(rng); k > 0; --k) {
      int c = coin(rng);
      append_utf8(s, c == 0 ? composing[pick_starter(rng)] : c == 1 ? char32_t{'a'} : mark_list[pick_mark(rng)]);
    }
    if (text::is_nfc(s) != icu_is_nfc(s) && differing.size() < 20) differing.push_back(s);
  }
  EXPECT_TRUE(differing.empty()) << differing.size() << " texts differ, first: " << (differing.empty() ? "" : differing[0]);
}

TEST(Nfc, BlockingReorderingAndHangul) {
  struct Case {
    std::string text;
    bool nfc;
  };
  const Case cases[] = {
      {utf8_of({0x61, 0x316, 0x301}), false},   // a + below + acute: acute not blocked, composes
      {utf8_of({0xE1, 0x316}), true},           // that text's NFC
      {utf8_of({0x61, 0x301, 0x316}), false},   // marks out of canonical order
      {utf8_of({0x61, 0x301, 0x301}), false},   // first acute composes, second stays
      {utf8_of({0xE1, 0x301}), true},           // blocked by nothing, but no pair á + acute
      {utf8_of({0x78, 0x301}), true},           // no precomposed x-acute
      {utf8_of({0x212B}), false},               // singleton (Angstrom sign)
      {utf8_of({0x344}), false},                // non-starter decomposition
      {utf8_of({0x958}), false},                // composition exclusion
      {utf8_of({0xAC00, 0x11A8}), false},       // LV syllable + T jamo composes
      {utf8_of({0xAC01}), true},                // LVT syllable
      {utf8_of({0xAC01, 0x11A8}), true},        // LVT + T does not compose
      {utf8_of({0x1100, 0x1161, 0x11A8}), false},
      {utf8_of({0x0CC6, 0x0CC2, 0x0CD5}), false},  // chained Kannada compositions
      {utf8_of({0x1F600, 0x301}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::is_nfc(c.text), c.nfc) << c.text;
    EXPECT_EQ(icu_is_nfc(c.text), c.nfc) << c.text;
  }
}

TEST(Nfc, IllFormedUtf8PastTheFastPathIsNotNfc) {
  // Bytes that no UTF-8 decoder accepts, each where the byte scan alone cannot
  // answer; some are cut short at the very end of the text.
  const std::string cases[] = {
      "\xcc",                  // a lead byte with nothing after it
      "a\xcc\x41",             // a lead byte before ASCII
      "\xf0\x9f\x98",          // a four-byte sequence cut short
      "\xe1\x84",              // a three-byte sequence cut short
      "\xed\xa0\x80",          // an encoded surrogate
      "\xe0\x80\x80",          // overlong
      "\xf4\x90\x80\x80",      // above U+10FFFF
      "\xff",                  // never a UTF-8 byte
      "\xc3\xa9\x80\xcc\x81",  // a stray continuation byte before a combining acute
      "\xf8\x88\x80\x80\x80",  // a five-byte form
  };
  for (const std::string& c : cases) {
    // Exact-size heap copies, so the sanitizer sees any read past the end.
    std::unique_ptr<char[]> copy(new char[c.size()]);
    std::memcpy(copy.get(), c.data(), c.size());
    EXPECT_FALSE(text::is_nfc(std::string_view(copy.get(), c.size()))) << c;
  }
}

TEST(Nfc, LongTextsNeedingNormalisation) {
  // Past the stack buffer: long runs of base + combining acute, which only a
  // full normalisation can judge.
  std::string decomposed, kept;
  for (int i = 0; i < 1000; ++i) {
    decomposed += utf8_of({0x65, 0x301});
    kept += utf8_of({0x78, 0x301});
  }
  EXPECT_FALSE(text::is_nfc(decomposed));
  EXPECT_TRUE(text::is_nfc(kept));
  EXPECT_FALSE(text::is_nfc(kept + utf8_of({0x65, 0x301})));
}
