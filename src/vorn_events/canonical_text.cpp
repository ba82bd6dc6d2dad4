/*
 * Checks in one pass that JSON text is already in canonical shape, and yields its canonical form
 * without building values. value() resets the copy state, and any() then walks the grammar through
 * string(), number() and literal(). skip_whitespace() copies input into scratch only once it meets
 * whitespace, so a text without whitespace comes back as a view of the input. Each string adds its
 * bytes-minus-UTF-16-units surplus to a running count, and canonical_from_text subtracts that
 * count from the byte length. A refusal is a bare false.
 */
#include "canonical_text.hpp"

#include <algorithm>
#include <cstring>

#include "canonical.hpp"
#include "vorn_text/bytes.hpp"
#include "vorn_text/nfc.hpp"

namespace vorn::events::detail {

namespace {

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

void CanonicalScanner::skip_whitespace() {
  // Returns before touching scratch when no whitespace is here, so input that has no whitespace is
  // never copied.
  if (p_ == end_ || !is_space(*p_)) return;
  // Whitespace is the one thing canonical text drops: from here on the
  // result is a copy instead of a view of the input.
  if (copying_) {
    // Copies the input between the previous whitespace run and this one. flushed_ then moves past
    // the run, so the whitespace itself is never copied.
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
  // The bounds check comes first, so a word cut short near end_ is refused without reading past
  // the input.
  if (static_cast<std::size_t>(end_ - p_) < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (p_[i] != word[i]) return false;
  }
  p_ += n;
  return true;
}

bool CanonicalScanner::number() {
  const char* start = p_;
  // Called only from any(), which has already checked that p_ is not at end_ and points to '-' or
  // a digit.
  if (*p_ == '-') ++p_;
  const char* digits = p_;
  while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  std::size_t count = static_cast<std::size_t>(p_ - digits);
  // Zero digits covers a bare '-'. More than 16 digits cannot fall within the accepted range.
  if (count == 0 || count > 16) return false;
  // Example: '07' has count 2, and '-0' has digits != start, so both are refused; '0' alone
  // passes.
  if (*digits == '0' && (count > 1 || digits != start)) return false;  // leading zero, or -0
  // Fractions and exponents are refused even when the value is whole, because canonical text holds
  // integers only.
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  // Digit strings of equal length compare under memcmp as they do in value, so this bounds
  // 16-digit numbers by the literal.
  if (count == 16 && std::memcmp(digits, "9007199254740991", 16) > 0) return false;
  return true;
}

bool CanonicalScanner::string(bool is_key, std::string_view* out, std::string_view previous, bool first) {
  ++p_;  // opening quote
  const char* q = p_;
  unsigned char high = 0;
  while (true) {
    q = text::skip_plain_ascii(q, end_);
    // A control byte or any escape refuses the text. Because no escapes are allowed, the raw bytes
    // between the quotes are already the string's content.
    if (q == end_ || static_cast<unsigned char>(*q) < 0x20 || *q == '\\') return false;
    if (*q == '"') break;
    std::size_t n = text::utf8_sequence(q, end_).length;
    // A length of zero marks bytes that are not valid UTF-8.
    if (n == 0) return false;
    high = std::max(high, static_cast<unsigned char>(*q));
    // Outside strings every byte is one UTF-16 unit; a sequence here is one
    // unit (two for four bytes) for its n bytes.
    utf16_surplus_ += n - (n == 4 ? 2 : 1);
    q += n;
  }
  std::string_view text(p_, static_cast<std::size_t>(q - p_));
  p_ = q + 1;
  // As in the writer, the NFC scan is skipped when no byte reaches FIRST_NFC_SENSITIVE_BYTE.
  if (high >= text::FIRST_NFC_SENSITIVE_BYTE && !text::is_nfc(text)) return false;
  if (is_key) {
    // Keys must already be in canonical order, which is byte order only
    // below U+E000.
    if (high >= text::FIRST_ORDER_SENSITIVE_BYTE || text == "__proto__") return false;
    // Keys must rise strictly, so a repeated key fails here as well.
    if (!first && !text::bytes_less(previous, text)) return false;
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
      // depth counts the containers already open, so a bracket opened at MAX_JSON_NESTING is
      // refused.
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
        // previous holds the last accepted key, which key() compares with the next one.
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
  // Every call resets scratch, so a canonical view from an earlier call that pointed into scratch
  // no longer holds.
  scratch_.clear();
  copying_ = true;
  copied_ = false;
  flushed_ = start;
  if (!any(depth)) return false;
  copying_ = false;
  // No whitespace was met inside the value, so the result views the input directly.
  if (!copied_) {
    canonical = std::string_view(start, static_cast<std::size_t>(p_ - start));
  } else {
    // Appends the tail after the last whitespace run, which completes the copy.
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
  // at_end refuses anything but whitespace after the single value.
  if (!scan.value(canonical, 0) || !scan.at_end()) return false;
  // Example: the canonical text of the string 'é' is 4 bytes with a surplus of 1, giving 3 UTF-16
  // units.
  utf16_length = canonical.size() - scan.utf16_surplus();
  return true;
}

}  // namespace vorn::events
