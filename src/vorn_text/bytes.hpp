#pragma once
// Byte-level text helpers for the hottest loops (reader, writer, canonical
// text, object search): inline here, so each caller's loop keeps them in
// registers.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::text {

// Unaligned loads of a few bytes of text as one machine word, for the
// word-at-a-time handling of short keys and strings.
inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint32_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Byte equality without a library call: most keys are a few bytes, and
// objects of rules and entities are searched by them all call long.
inline bool same_bytes(std::string_view a, std::string_view b) {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  // One or two overlapping words cover texts of 4 to 16 bytes.
  if (n >= 8 && n <= 16) return ((load8(x) ^ load8(y)) | (load8(x + n - 8) ^ load8(y + n - 8))) == 0;
  if (n >= 4 && n < 8) return ((load4(x) ^ load4(y)) | (load4(x + n - 4) ^ load4(y + n - 4))) == 0;
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) return false;
    }
    return true;
  }
  return std::memcmp(x, y, n) == 0;
}

// Byte order (the order objects hold their keys in) without a library call
// per comparison: keys are short and mostly differ early, and sorting and
// searching compare them once per member.
inline bool bytes_less(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const char* x = a.data();
  const char* y = b.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t u = load8(x + i);
    std::uint64_t v = load8(y + i);
    if (u != v) {
      if constexpr (std::endian::native == std::endian::little) {
        u = std::byteswap(u);
        v = std::byteswap(v);
      }
      return u < v;
    }
  }
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(x[i]);
    auto d = static_cast<unsigned char>(y[i]);
    if (c != d) return c < d;
  }
  return a.size() < b.size();
}

// Text whose bytes are all below this is NFC: it holds no character from
// U+0300 on, and below that none combines or decomposes.
constexpr unsigned char FIRST_NFC_SENSITIVE_BYTE = 0xCC;
// Text whose bytes are all below this holds no character from U+E000 on, so
// its UTF-16 order against any other text is its byte order.
constexpr unsigned char FIRST_ORDER_SENSITIVE_BYTE = 0xEE;

inline unsigned char highest_byte(std::string_view s) {
  unsigned char hi = 0;
  for (char c : s) hi = std::max(hi, static_cast<unsigned char>(c));
  return hi;
}

// True for the bytes a JSON string must escape: the quote, the backslash and
// control characters.
inline bool needs_escape(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || c == '"' || c == '\\';
}

// Nonzero when a byte of `w` needs an escape (the borrow-based zero and
// less-than tests are exact for "any such byte").
inline std::uint64_t escape_bytes(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = ones * 0x80;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  return has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs);
}

// The first byte from `p` on that needs an escape or, with
// `stop_at_non_ascii`, is not ASCII; `end` when there is none.
template <bool stop_at_non_ascii>
inline const char* skip_string_run(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stops;
    if constexpr (stop_at_non_ascii) {
      // Signed compare: bytes >= 0x80 are negative, so one test covers both
      // control characters and non-ASCII.
      stops = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    } else {
      // Unsigned v <= 0x1F is min(v, 0x1F) == v.
      stops = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    }
    __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), stops);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && !needs_escape(*p) && !(stop_at_non_ascii && static_cast<unsigned char>(*p) >= 0x80)) ++p;
  return p;
}

// Where the writer's run of bytes copied as they are ends.
inline const char* skip_unescaped(const char* p, const char* end) { return skip_string_run<false>(p, end); }

// Where a reader's plain ASCII run inside a string ends: non-ASCII bytes
// must be checked as UTF-8.
inline const char* skip_plain_ascii(const char* p, const char* end) { return skip_string_run<true>(p, end); }

// A UTF-8 sequence starting at a byte >= 0x80: its length when it is well
// formed (no overlong form, no surrogate, nothing above U+10FFFF), else 0
// with `bad` the offset of the first byte that breaks it (`end - p` when the
// text ends inside it).
struct Utf8Sequence {
  std::size_t length;
  std::size_t bad;
};

inline Utf8Sequence utf8_sequence(const char* p, const char* end) {
  auto lead = static_cast<unsigned char>(*p);
  std::size_t count;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  for (std::size_t i = 1; i <= count; ++i) {
    if (p + i == end) return {0, i};
    auto b = static_cast<unsigned char>(p[i]);
    if (b < lo || b > hi) return {0, i};
    lo = 0x80;
    hi = 0xBF;
  }
  return {count + 1, 0};
}

// Writes the UTF-8 form of `cp` (not a surrogate) at `out`; returns the end.
inline char* put_utf8(char* out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace vorn::text
