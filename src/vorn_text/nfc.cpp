#include "nfc.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "utf8proc.h"
#include "vorn_base/out_of_memory.hpp"

namespace vorn::text {

namespace {

// What the NFC check needs of a code point, in 16 bits: the canonical
// combining class, and its quick-check answer when that is not "Yes".
constexpr std::uint16_t CLASS_MASK = 0xFF;
constexpr std::uint16_t QC_NO = 0x100;     // never occurs in NFC text
constexpr std::uint16_t QC_MAYBE = 0x200;  // may compose with the character before it

constexpr char32_t CODE_POINTS = 0x110000;
constexpr char32_t BLOCK = 256;

// Conjoining jamo that compose with the syllable or jamo before them.
bool hangul_trailing(char32_t cp) { return (cp >= 0x1161 && cp <= 0x1175) || (cp >= 0x11A8 && cp <= 0x11C2); }

// A code point with a canonical decomposition is "No" when its own
// normalisation differs from it: singletons, composition exclusions and
// non-starter decompositions.
bool normalises_to_itself(char32_t cp) {
  // No character's full canonical decomposition is longer than four.
  utf8proc_int32_t buffer[8];
  utf8proc_ssize_t n =
      utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buffer, 8, UTF8PROC_DECOMPOSE, nullptr);
  if (n < 1 || n > 8) return false;
  n = utf8proc_normalize_utf32(buffer, n, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
  return n == 1 && static_cast<char32_t>(buffer[0]) == cp;
}

std::uint16_t derive(char32_t cp) {
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  auto info = static_cast<std::uint16_t>(p->combining_class & CLASS_MASK);
  bool canonical = p->decomp_seqindex != UINT16_MAX && p->decomp_type == 0;
  if (canonical && !normalises_to_itself(cp)) info |= QC_NO;
  // utf8proc marks the second character of a composition pair this way.
  if ((p->comb_index != UINT16_MAX && p->comb_index >= 0x8000) || hangul_trailing(cp)) info |= QC_MAYBE;
  return info;
}

// utf8proc has no quick-check property, and its property records are large,
// so the check reads a table of its own, derived once from utf8proc's data:
// one offset per 256 code points into a store of distinct 256-entry blocks.
class NfcTable {
 public:
  NfcTable() {
    std::map<std::vector<std::uint16_t>, std::uint32_t> seen;
    std::vector<std::uint16_t> block(BLOCK);
    for (char32_t first = 0; first < CODE_POINTS; first += BLOCK) {
      for (char32_t k = 0; k < BLOCK; ++k) block[k] = derive(first + k);
      auto [it, fresh] = seen.emplace(block, static_cast<std::uint32_t>(store_.size()));
      if (fresh) store_.insert(store_.end(), block.begin(), block.end());
      offsets_[first / BLOCK] = it->second;
    }
  }

  std::uint16_t operator[](char32_t cp) const { return store_[offsets_[cp / BLOCK] + cp % BLOCK]; }

 private:
  std::uint32_t offsets_[CODE_POINTS / BLOCK] = {};
  std::vector<std::uint16_t> store_;
};

const NfcTable& nfc_table() {
  static const NfcTable table;
  return table;
}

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

// Normalises one segment of well-formed text and compares it with itself,
// code point by code point. Segments are short, so a stack buffer usually
// holds them.
bool segment_is_nfc(std::string_view utf8) {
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
  if (n == UTF8PROC_ERROR_NOMEM || n == UTF8PROC_ERROR_OVERFLOW) out_of_memory();
  if (n < 0) return false;  // the caller has already refused ill-formed text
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

// The quick check of UAX #15, settling each "Maybe" by normalising only its
// segment: the text from the last starter that is quick-check "Yes" (before
// which nothing can compose or reorder) up to the next one. Ill-formed UTF-8
// is not NFC: such bytes are no text at all.
bool quick_check_then_normalise(std::string_view utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  const NfcTable& table = nfc_table();
  std::uint16_t last_class = 0;
  std::size_t segment = 0;  // where the current segment begins
  bool maybe = false;       // the current segment holds a "Maybe"
  for (std::size_t i = 0; i < n;) {
    const std::size_t start = i;
    std::uint16_t info = 0;
    if (s[i] < 0x80) {
      ++i;
    } else {
      char32_t cp = 0;
      std::size_t length = decode(s, n, i, cp);
      if (length == 0) return false;
      i += length;
      if (cp >= 0x300) info = table[cp];  // below U+0300 every character is a "Yes" starter
    }
    const auto cls = static_cast<std::uint16_t>(info & CLASS_MASK);
    if (cls == 0 && (info & (QC_NO | QC_MAYBE)) == 0) {
      if (maybe && !segment_is_nfc(utf8.substr(segment, start - segment))) return false;
      maybe = false;
      segment = start;
    }
    if (cls != 0 && last_class > cls) return false;
    if ((info & QC_NO) != 0) return false;
    if ((info & QC_MAYBE) != 0) maybe = true;
    last_class = cls;
  }
  return !maybe || segment_is_nfc(utf8.substr(segment));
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
  return quick_check_then_normalise(utf8);
}

}  // namespace vorn::text
