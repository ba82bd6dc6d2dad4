#include "canonical_text.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "canonical.hpp"
#include "vorn_text/nfc.hpp"

namespace vorn::events::detail {

namespace {

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Byte order; sibling keys mostly differ within their first bytes, so an
// inline loop beats a library call per key.
inline bool bytes_less(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Length of the valid UTF-8 sequence at p (non-ASCII lead), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

void CanonicalScanner::skip_whitespace() {
  if (p_ == end_ || !is_space(*p_)) return;
  // Whitespace is the one thing canonical text drops: from here on the
  // result is a copy instead of a view of the input.
  if (copying_) {
    scratch_.append(flushed_, p_);
    copied_ = true;
  }
  while (p_ != end_ && is_space(*p_)) ++p_;
  if (copying_) flushed_ = p_;
}

bool CanonicalScanner::consume(char c) {
  skip_whitespace();
  if (p_ == end_ || *p_ != c) return false;
  ++p_;
  return true;
}

bool CanonicalScanner::at_end() {
  skip_whitespace();
  return p_ == end_;
}

bool CanonicalScanner::literal(std::string_view word) {
  std::size_t n = word.size();
  if (static_cast<std::size_t>(end_ - p_) < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (p_[i] != word[i]) return false;
  }
  p_ += n;
  return true;
}

bool CanonicalScanner::number() {
  const char* start = p_;
  if (*p_ == '-') ++p_;
  const char* digits = p_;
  while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  std::size_t count = static_cast<std::size_t>(p_ - digits);
  if (count == 0 || count > 16) return false;
  if (*digits == '0' && (count > 1 || digits != start)) return false;  // leading zero, or -0
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  if (count == 16 && std::memcmp(digits, "9007199254740991", 16) > 0) return false;
  return true;
}

bool CanonicalScanner::string(bool is_key, std::string_view* out, std::string_view previous, bool first) {
  ++p_;  // opening quote
  const auto* s = reinterpret_cast<const unsigned char*>(p_);
  const auto* end = reinterpret_cast<const unsigned char*>(end_);
  const auto* q = s;
  unsigned char high = 0;
  while (true) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while they are printable ASCII other than the
    // quote and the backslash (a signed compare below 0x20 also catches
    // every byte at or above 0x80).
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - q >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (mask != 0) {
        q += __builtin_ctz(mask);
        break;
      }
      q += 16;
    }
#endif
    while (q != end && *q >= 0x20 && *q < 0x80 && *q != '"' && *q != '\\') ++q;
    if (q == end || *q < 0x20 || *q == '\\') return false;
    if (*q == '"') break;
    std::size_t n = utf8_sequence(q, end);
    if (n == 0) return false;
    if (*q > high) high = *q;
    // Outside strings every byte is one UTF-16 unit; a sequence here is one
    // unit (two for four bytes) for its n bytes.
    utf16_surplus_ += n - (n == 4 ? 2 : 1);
    q += n;
  }
  std::string_view text(p_, static_cast<std::size_t>(reinterpret_cast<const char*>(q) - p_));
  p_ = reinterpret_cast<const char*>(q) + 1;
  if (high >= 0xCC && !text::is_nfc(text)) return false;
  if (is_key) {
    // Keys must already be in canonical order, which is byte order only
    // below U+E000.
    if (high >= 0xEE || text == "__proto__") return false;
    if (!first && !bytes_less(previous, text)) return false;
    *out = text;
  }
  return true;
}

bool CanonicalScanner::key(std::string_view& key, std::string_view previous, bool first) {
  skip_whitespace();
  if (p_ == end_ || *p_ != '"') return false;
  return string(true, &key, previous, first);
}

bool CanonicalScanner::any(int depth) {
  skip_whitespace();
  if (p_ == end_) return false;
  switch (*p_) {
    case '"': return string(false, nullptr, {}, true);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    case '[': {
      if (depth >= MAX_JSON_NESTING) return false;
      ++p_;
      if (consume(']')) return true;
      do {
        if (!any(depth + 1)) return false;
      } while (consume(','));
      return consume(']');
    }
    case '{': {
      if (depth >= MAX_JSON_NESTING) return false;
      ++p_;
      if (consume('}')) return true;
      std::string_view previous;
      for (bool first = true;; first = false) {
        std::string_view k;
        if (!key(k, previous, first) || !consume(':') || !any(depth + 1)) return false;
        previous = k;
        if (!consume(',')) break;
      }
      return consume('}');
    }
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
      return false;
  }
}

bool CanonicalScanner::value(std::string_view& canonical, int depth) {
  skip_whitespace();
  const char* start = p_;
  scratch_.clear();
  copying_ = true;
  copied_ = false;
  flushed_ = start;
  if (!any(depth)) return false;
  copying_ = false;
  if (!copied_) {
    canonical = std::string_view(start, static_cast<std::size_t>(p_ - start));
  } else {
    scratch_.append(flushed_, p_);
    canonical = scratch_;
  }
  return true;
}

}  // namespace vorn::events::detail

namespace vorn::events {

bool canonical_from_text(std::string_view text, std::string& scratch, std::string_view& canonical,
                         std::size_t& utf16_length) {
  detail::CanonicalScanner scan(text, scratch);
  if (!scan.value(canonical, 0) || !scan.at_end()) return false;
  utf16_length = canonical.size() - scan.utf16_surplus();
  return true;
}

}  // namespace vorn::events
