#include "reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::json {

namespace {

enum class ErrorCode : std::uint8_t {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacter,
  KeyMustBeString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view description(ErrorCode code) {
  switch (code) {
    case ErrorCode::EofList: return "EOF while parsing a list";
    case ErrorCode::EofObject: return "EOF while parsing an object";
    case ErrorCode::EofString: return "EOF while parsing a string";
    case ErrorCode::EofValue: return "EOF while parsing a value";
    case ErrorCode::ExpectedColon: return "expected `:`";
    case ErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ErrorCode::ExpectedIdent: return "expected ident";
    case ErrorCode::ExpectedValue: return "expected value";
    case ErrorCode::InvalidEscape: return "invalid escape";
    case ErrorCode::InvalidNumber: return "invalid number";
    case ErrorCode::NumberOutOfRange: return "number out of range";
    case ErrorCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case ErrorCode::ControlCharacter: return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::KeyMustBeString: return "key must be a string";
    case ErrorCode::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case ErrorCode::TrailingComma: return "trailing comma";
    case ErrorCode::TrailingCharacters: return "trailing characters";
    case ErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case ErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid json";
}

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Bytes that end a plain run inside a string: the quote, the backslash,
// control characters, and non-ASCII (which must be checked as UTF-8).
inline bool ends_plain_run(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u >= 0x80 || c == '"' || c == '\\';
}

const char* scan_plain_run(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so one test covers both
    // control characters and non-ASCII.
    __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                _mm_cmplt_epi8(v, space));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && !ends_plain_run(*p)) ++p;
  return p;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits, or -1.
inline int decode_hex4(const char* p) {
  int a = hex_value(p[0]);
  int b = hex_value(p[1]);
  int c = hex_value(p[2]);
  int d = hex_value(p[3]);
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

inline bool key_less(std::string_view a, std::string_view b) { return a < b; }

class Reader {
 public:
  Reader(std::string_view text, Arena& arena)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), arena_(arena) {
    items_.reserve(64);
    members_.reserve(64);
  }

  bool read_document(Value& root) {
    skip_whitespace();
    if (p_ == end_) return fail(ErrorCode::EofValue, end_);
    if (!read_value(root, 0)) return false;
    skip_whitespace();
    if (p_ != end_) return fail(ErrorCode::TrailingCharacters, p_ + 1);
    return true;
  }

  std::string error_message() const;

 private:
  // `at` is one past the byte where the fault was found (the end of the text
  // when it ended early): the column counts bytes up to and including it.
  bool fail(ErrorCode code, const char* at) {
    error_ = code;
    error_at_ = at;
    return false;
  }

  void skip_whitespace() {
    while (p_ < end_ && is_whitespace(*p_)) ++p_;
  }

  // `p_` is at the first byte of the value, which exists.
  bool read_value(Value& out, int depth) {
    switch (*p_) {
      case '"': {
        std::string_view s;
        if (!read_string(s)) return false;
        out = Value::string_view_of(s);
        return true;
      }
      case '{': return read_object(out, depth);
      case '[': return read_array(out, depth);
      case 't':
        if (!read_literal("true")) return false;
        out = Value::boolean(true);
        return true;
      case 'f':
        if (!read_literal("false")) return false;
        out = Value::boolean(false);
        return true;
      case 'n':
        if (!read_literal("null")) return false;
        out = Value::null();
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return read_number(out);
      default: return fail(ErrorCode::ExpectedValue, p_ + 1);
    }
  }

  bool read_literal(std::string_view word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p_ + i == end_) return fail(ErrorCode::EofValue, end_);
      if (p_[i] != word[i]) return fail(ErrorCode::ExpectedIdent, p_ + i + 1);
    }
    p_ += word.size();
    return true;
  }

  bool read_array(Value& out, int depth) {
    if (depth == MAX_NESTING) return fail(ErrorCode::RecursionLimitExceeded, p_ + 1);
    ++p_;
    skip_whitespace();
    if (p_ == end_) return fail(ErrorCode::EofList, end_);
    if (*p_ == ']') {
      ++p_;
      out = Value::array(arena_, {});
      return true;
    }
    std::size_t base = items_.size();
    for (;;) {
      Value item;
      if (!read_value(item, depth + 1)) return false;
      items_.push_back(item);
      skip_whitespace();
      if (p_ == end_) return fail(ErrorCode::EofList, end_);
      if (*p_ == ',') {
        ++p_;
        skip_whitespace();
        if (p_ == end_) return fail(ErrorCode::EofValue, end_);
        if (*p_ == ']') return fail(ErrorCode::TrailingComma, p_ + 1);
        continue;
      }
      if (*p_ == ']') break;
      return fail(ErrorCode::ExpectedListCommaOrEnd, p_ + 1);
    }
    ++p_;
    out = Value::array(arena_, std::span<const Value>(items_.data() + base, items_.size() - base));
    items_.resize(base);
    return true;
  }

  bool read_object(Value& out, int depth) {
    if (depth == MAX_NESTING) return fail(ErrorCode::RecursionLimitExceeded, p_ + 1);
    ++p_;
    skip_whitespace();
    if (p_ == end_) return fail(ErrorCode::EofObject, end_);
    if (*p_ == '}') {
      ++p_;
      out = Value::object(arena_);
      return true;
    }
    if (*p_ != '"') return fail(ErrorCode::KeyMustBeString, p_ + 1);
    std::size_t base = members_.size();
    for (;;) {
      std::string_view key;
      if (!read_string(key)) return false;
      skip_whitespace();
      if (p_ == end_) return fail(ErrorCode::EofObject, end_);
      if (*p_ != ':') return fail(ErrorCode::ExpectedColon, p_ + 1);
      ++p_;
      skip_whitespace();
      if (p_ == end_) return fail(ErrorCode::EofValue, end_);
      Value value;
      if (!read_value(value, depth + 1)) return false;
      members_.push_back(Member{key, value});
      skip_whitespace();
      if (p_ == end_) return fail(ErrorCode::EofObject, end_);
      if (*p_ == ',') {
        ++p_;
        skip_whitespace();
        if (p_ == end_) return fail(ErrorCode::EofValue, end_);
        if (*p_ == '"') continue;
        if (*p_ == '}') return fail(ErrorCode::TrailingComma, p_ + 1);
        return fail(ErrorCode::KeyMustBeString, p_ + 1);
      }
      if (*p_ == '}') break;
      return fail(ErrorCode::ExpectedObjectCommaOrEnd, p_ + 1);
    }
    ++p_;
    std::span<Member> members(members_.data() + base, members_.size() - base);
    out = Value::object_sorted(arena_, order_members(members));
    members_.resize(base);
    return true;
  }

  // Sorts by key bytes and drops all but the last of equal keys. Objects
  // mostly arrive already ordered (every text this engine writes is), so
  // that case costs one comparison per member.
  static std::span<const Member> order_members(std::span<Member> members) {
    std::size_t n = members.size();
    std::size_t i = 1;
    while (i < n && key_less(members[i - 1].key, members[i].key)) ++i;
    if (i >= n) return members;
    // Stable, so equal keys stay in text order and the last one can win.
    if (n <= 16) {
      for (std::size_t j = i; j < n; ++j) {
        Member m = members[j];
        std::size_t k = j;
        while (k > 0 && key_less(m.key, members[k - 1].key)) {
          members[k] = members[k - 1];
          --k;
        }
        members[k] = m;
      }
    } else {
      std::stable_sort(members.begin(), members.end(),
                       [](const Member& a, const Member& b) { return key_less(a.key, b.key); });
    }
    std::size_t kept = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (j + 1 < n && members[j].key == members[j + 1].key) continue;
      members[kept++] = members[j];
    }
    return members.first(kept);
  }

  // `p_` is at the opening quote.
  bool read_string(std::string_view& out) {
    const char* start = p_ + 1;
    const char* q = start;
    for (;;) {
      q = scan_plain_run(q, end_);
      if (q == end_) return fail(ErrorCode::EofString, end_);
      char c = *q;
      if (c == '"') {
        out = arena_.copy(std::string_view(start, static_cast<std::size_t>(q - start)));
        p_ = q + 1;
        return true;
      }
      if (c == '\\') {
        scratch_.assign(start, q);
        return read_escaped_string(q, out);
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail(ErrorCode::ControlCharacter, q + 1);
      if (!skip_utf8_sequence(q)) return false;
    }
  }

  // Continues a string from its first backslash, building the decoded text
  // in the scratch buffer.
  bool read_escaped_string(const char* q, std::string_view& out) {
    for (;;) {
      const char* run = q;
      q = scan_plain_run(q, end_);
      scratch_.append(run, q);
      if (q == end_) return fail(ErrorCode::EofString, end_);
      char c = *q;
      if (c == '"') {
        out = arena_.copy(scratch_);
        p_ = q + 1;
        return true;
      }
      if (c == '\\') {
        if (!read_escape(q)) return false;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail(ErrorCode::ControlCharacter, q + 1);
      run = q;
      if (!skip_utf8_sequence(q)) return false;
      scratch_.append(run, q);
    }
  }

  // `q` is at a backslash; on success it is past the escape.
  bool read_escape(const char*& q) {
    if (q + 1 == end_) return fail(ErrorCode::EofString, end_);
    char e = q[1];
    char decoded;
    switch (e) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': return read_unicode_escape(q);
      default: return fail(ErrorCode::InvalidEscape, q + 2);
    }
    scratch_.push_back(decoded);
    q += 2;
    return true;
  }

  // `q` is at the backslash of "\u".
  bool read_unicode_escape(const char*& q) {
    const char* hex = q + 2;
    if (end_ - hex < 4) return fail(ErrorCode::EofString, end_);
    int unit = decode_hex4(hex);
    q = hex + 4;
    if (unit < 0) return fail(ErrorCode::InvalidEscape, q);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(ErrorCode::LoneLeadingSurrogate, q);
    if (unit < 0xD800 || unit > 0xDBFF) {
      append_utf8(scratch_, static_cast<std::uint32_t>(unit));
      return true;
    }
    // A high surrogate must be followed by an escaped low surrogate.
    if (q == end_) return fail(ErrorCode::EofString, end_);
    if (*q != '\\') return fail(ErrorCode::UnexpectedEndOfHexEscape, q + 1);
    if (q + 1 == end_) return fail(ErrorCode::EofString, end_);
    if (q[1] != 'u') return fail(ErrorCode::UnexpectedEndOfHexEscape, q + 2);
    hex = q + 2;
    if (end_ - hex < 4) return fail(ErrorCode::EofString, end_);
    int low = decode_hex4(hex);
    q = hex + 4;
    if (low < 0) return fail(ErrorCode::InvalidEscape, q);
    if (low < 0xDC00 || low > 0xDFFF) return fail(ErrorCode::LoneLeadingSurrogate, q);
    auto cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
    append_utf8(scratch_, cp);
    return true;
  }

  // `q` is at a byte >= 0x80; on success it is past one well-formed UTF-8
  // sequence (no overlongs, no surrogates, nothing above U+10FFFF).
  bool skip_utf8_sequence(const char*& q) {
    auto lead = static_cast<unsigned char>(*q);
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
      return fail(ErrorCode::InvalidUnicodeCodePoint, q + 1);
    }
    for (std::size_t i = 1; i <= count; ++i) {
      if (q + i == end_) return fail(ErrorCode::EofString, end_);
      auto b = static_cast<unsigned char>(q[i]);
      if (b < lo || b > hi) return fail(ErrorCode::InvalidUnicodeCodePoint, q + i + 1);
      lo = 0x80;
      hi = 0xBF;
    }
    q += count + 1;
    return true;
  }

  // `p_` is at '-' or a digit.
  bool read_number(Value& out) {
    const char* start = p_;
    const char* q = p_;
    bool negative = false;
    if (*q == '-') {
      negative = true;
      ++q;
      if (q == end_) return fail(ErrorCode::EofValue, end_);
      if (!is_digit(*q)) return fail(ErrorCode::InvalidNumber, q + 1);
    }
    const char* int_begin = q;
    std::uint64_t magnitude = 0;
    if (*q == '0') {
      ++q;
      if (q < end_ && is_digit(*q)) return fail(ErrorCode::InvalidNumber, q + 1);
    } else {
      // Wraps silently past 20 digits; the digit count decides below.
      while (q < end_ && is_digit(*q)) {
        magnitude = magnitude * 10 + static_cast<unsigned>(*q - '0');
        ++q;
      }
    }
    const char* int_end = q;
    const char* frac_begin = q;
    const char* frac_end = q;
    bool is_double = false;
    if (q < end_ && *q == '.') {
      ++q;
      if (q == end_) return fail(ErrorCode::EofValue, end_);
      if (!is_digit(*q)) return fail(ErrorCode::InvalidNumber, q + 1);
      frac_begin = q;
      while (q < end_ && is_digit(*q)) ++q;
      frac_end = q;
      is_double = true;
    }
    std::int64_t exponent = 0;
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q == end_) return fail(ErrorCode::EofValue, end_);
      bool exponent_negative = false;
      if (*q == '+' || *q == '-') {
        exponent_negative = *q == '-';
        ++q;
        if (q == end_) return fail(ErrorCode::EofValue, end_);
      }
      if (!is_digit(*q)) return fail(ErrorCode::InvalidNumber, q + 1);
      while (q < end_ && is_digit(*q)) {
        exponent = exponent * 10 + (*q - '0');
        ++q;
        if (exponent > std::numeric_limits<std::int32_t>::max()) {
          // An exponent beyond 32 bits: zero or underflow reads as a signed
          // zero; a growing non-zero value fails at the digit that overflowed.
          if (!exponent_negative && has_nonzero_digit(int_begin, int_end, frac_begin, frac_end))
            return fail(ErrorCode::NumberOutOfRange, q);
          while (q < end_ && is_digit(*q)) ++q;
          p_ = q;
          out = Value::dbl(negative ? -0.0 : 0.0);
          return true;
        }
      }
      if (exponent_negative) exponent = -exponent;
      is_double = true;
    }
    p_ = q;

    if (!is_double) {
      std::size_t digits = static_cast<std::size_t>(int_end - int_begin);
      if (digits <= 19 || fits_u64(int_begin, digits)) {
        if (!negative) {
          out = Value::uint(magnitude);
          return true;
        }
        if (magnitude == 0) {
          out = Value::dbl(-0.0);
          return true;
        }
        if (magnitude <= std::uint64_t{1} << 63) {
          out = Value::neg_int(static_cast<std::int64_t>(~magnitude + 1));
          return true;
        }
      }
    }

    double d = 0;
    auto [end, ec] = std::from_chars(start, q, d);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
      if (scientific_exponent(int_begin, int_end, frac_begin, frac_end, exponent) >= 0)
        return fail(ErrorCode::NumberOutOfRange, q);
      d = negative ? -0.0 : 0.0;
    }
    out = Value::dbl(d);
    return true;
  }

  // A literal of 20 or more digits without leading zeros.
  static bool fits_u64(const char* digits, std::size_t count) {
    if (count > 20) return false;
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 19; ++i) head = head * 10 + static_cast<unsigned>(digits[i] - '0');
    auto last = static_cast<unsigned>(digits[19] - '0');
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return head < max / 10 || (head == max / 10 && last <= max % 10);
  }

  static bool has_nonzero_digit(const char* int_begin, const char* int_end, const char* frac_begin,
                                const char* frac_end) {
    return std::any_of(int_begin, int_end, [](char c) { return c != '0'; }) ||
           std::any_of(frac_begin, frac_end, [](char c) { return c != '0'; });
  }

  // Decimal exponent of the first significant digit of a non-zero literal;
  // tells an overflow from an underflow when the conversion is out of range.
  static std::int64_t scientific_exponent(const char* int_begin, const char* int_end, const char* frac_begin,
                                          const char* frac_end, std::int64_t exponent) {
    if (*int_begin != '0') return (int_end - int_begin - 1) + exponent;
    const char* first = std::find_if(frac_begin, frac_end, [](char c) { return c != '0'; });
    return exponent - (first - frac_begin + 1);
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Arena& arena_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::string scratch_;
  ErrorCode error_ = ErrorCode::EofValue;
  const char* error_at_ = nullptr;
};

std::string Reader::error_message() const {
  const char* line_start = begin_;
  std::size_t line = 1;
  for (const char* c = begin_; c < error_at_; ++c) {
    if (*c == '\n') {
      ++line;
      line_start = c + 1;
    }
  }
  auto column = static_cast<std::size_t>(error_at_ - line_start);
  std::string message(description(error_));
  message += " at line ";
  message += std::to_string(line);
  message += " column ";
  message += std::to_string(column);
  return message;
}

}  // namespace

Result<Document> parse(std::string_view text) {
  Document doc;
  Reader reader(text, doc.arena);
  if (!reader.read_document(doc.root)) return std::unexpected(reader.error_message());
  return doc;
}

}  // namespace vorn::json
