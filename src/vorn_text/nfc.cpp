#include "nfc.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <new>

#include "utf8proc.h"

namespace vorn::text {

namespace {

// Every code point with a canonical decomposition lies below this bound.
constexpr char32_t DECOMPOSABLE_END = 0x30000;

// The code points that never occur in NFC text (quick check "No"): those
// whose own normalisation differs from them, i.e. singletons, composition
// exclusions and non-starter decompositions. utf8proc has no quick-check
// property, so the set is derived once from its data.
class NfcExcluded {
 public:
  NfcExcluded() {
    for (char32_t cp = 0x300; cp < DECOMPOSABLE_END; ++cp) {
      const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
      bool canonical = p->decomp_seqindex != UINT16_MAX && p->decomp_type == 0;
      if (canonical && !normalises_to_itself(cp)) bits_[cp / 64] |= std::uint64_t{1} << (cp % 64);
    }
  }

  bool contains(char32_t cp) const {
    return cp < DECOMPOSABLE_END && ((bits_[cp / 64] >> (cp % 64)) & 1) != 0;
  }

 private:
  static bool normalises_to_itself(char32_t cp) {
    // No character's full canonical decomposition is longer than four.
    utf8proc_int32_t buffer[8];
    utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buffer, 8, UTF8PROC_DECOMPOSE, nullptr);
    if (n < 1 || n > 8) return false;
    n = utf8proc_normalize_utf32(buffer, n, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
    return n == 1 && static_cast<char32_t>(buffer[0]) == cp;
  }

  std::array<std::uint64_t, DECOMPOSABLE_END / 64> bits_{};
};

const NfcExcluded& nfc_excluded() {
  static const NfcExcluded set;
  return set;
}

// Conjoining jamo that compose with the syllable or jamo before them.
bool hangul_trailing(char32_t cp) { return (cp >= 0x1161 && cp <= 0x1175) || (cp >= 0x11A8 && cp <= 0x11C2); }

enum class Quick { Yes, No, Maybe };

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at s[i] (a non-ASCII lead) and its
// code point; 0 when it is ill-formed or cut short by the end of the text.
std::size_t decode(const unsigned char* s, std::size_t n, std::size_t i, char32_t& cp) {
  const unsigned char b = s[i];
  const std::size_t left = n - i;
  if (b >= 0xC2 && b <= 0xDF) {
    if (left < 2 || !continuation(s[i + 1])) return 0;
    cp = (char32_t{b & 0x1Fu} << 6) | (s[i + 1] & 0x3Fu);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (left < 3 || !continuation(s[i + 1]) || !continuation(s[i + 2])) return 0;
    cp = (char32_t{b & 0x0Fu} << 12) | (char32_t{s[i + 1] & 0x3Fu} << 6) | (s[i + 2] & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;  // overlong or a surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (left < 4 || !continuation(s[i + 1]) || !continuation(s[i + 2]) || !continuation(s[i + 3])) return 0;
    cp = (char32_t{b & 0x07u} << 18) | (char32_t{s[i + 1] & 0x3Fu} << 12) | (char32_t{s[i + 2] & 0x3Fu} << 6) |
         (s[i + 3] & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// The quick check of UAX #15: "Maybe" when a character could compose with
// the one before it, which only a full normalisation can settle. Ill-formed
// UTF-8 answers "No": such bytes are no text at all, let alone NFC text.
Quick quick_check(std::string_view utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  const NfcExcluded& excluded = nfc_excluded();
  utf8proc_propval_t last_class = 0;
  Quick result = Quick::Yes;
  for (std::size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      ++i;
      last_class = 0;
      continue;
    }
    char32_t cp = 0;
    std::size_t length = decode(s, n, i, cp);
    if (length == 0) return Quick::No;
    i += length;
    if (cp < 0x300) {  // a starter, always NFC
      last_class = 0;
      continue;
    }
    const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
    utf8proc_propval_t cls = p->combining_class;
    if (cls != 0 && last_class > cls) return Quick::No;
    if (excluded.contains(cp)) return Quick::No;
    // utf8proc marks the second character of a composition pair this way.
    if ((p->comb_index != UINT16_MAX && p->comb_index >= 0x8000) || hangul_trailing(cp)) result = Quick::Maybe;
    last_class = cls;
  }
  return result;
}

// Normalises the whole text and compares it with itself, code point by code
// point. Names and ids are short, so a stack buffer usually holds them. The
// quick check has read the whole text, so it is well-formed here.
bool equals_its_nfc(std::string_view utf8) {
  constexpr std::size_t STACK = 256;
  utf8proc_int32_t stack[STACK];
  std::unique_ptr<utf8proc_int32_t[]> heap;
  utf8proc_int32_t* buffer = stack;
  std::size_t capacity = STACK;
  const auto* s = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  const auto length = static_cast<utf8proc_ssize_t>(utf8.size());
  const auto decompose = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
  utf8proc_ssize_t n = utf8proc_decompose(s, length, buffer, static_cast<utf8proc_ssize_t>(capacity), decompose);
  if (n > static_cast<utf8proc_ssize_t>(capacity)) {
    capacity = static_cast<std::size_t>(n);
    heap.reset(new utf8proc_int32_t[capacity]);
    buffer = heap.get();
    n = utf8proc_decompose(s, length, buffer, static_cast<utf8proc_ssize_t>(capacity), decompose);
  }
  if (n == UTF8PROC_ERROR_NOMEM || n == UTF8PROC_ERROR_OVERFLOW) throw std::bad_alloc();
  if (n < 0) return false;  // the quick check has already refused ill-formed text
  n = utf8proc_normalize_utf32(buffer, n, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return false;

  utf8proc_ssize_t k = 0;
  for (utf8proc_ssize_t i = 0; i < length;) {
    utf8proc_int32_t cp = 0;
    i += utf8proc_iterate(s + i, length - i, &cp);
    if (k >= n || buffer[k++] != cp) return false;
  }
  return k == n;
}

}  // namespace

bool is_nfc(std::string_view utf8) {
  // Below U+0300 no character has a combining class or a decomposition that
  // NFC would change, and such text is all UTF-8 bytes below 0xCC. Most names
  // and ids end here without a table lookup.
  bool simple = true;
  for (unsigned char c : utf8) {
    if (c >= 0xCC) {
      simple = false;
      break;
    }
  }
  if (simple) return true;

  switch (quick_check(utf8)) {
    case Quick::Yes:
      return true;
    case Quick::No:
      return false;
    case Quick::Maybe:
      break;
  }
  return equals_its_nfc(utf8);
}

}  // namespace vorn::text
