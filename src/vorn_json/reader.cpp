#include "reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vorn_text/bytes.hpp"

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

// Stores a value as two 8-byte words. Values come back from the reading
// functions in two registers; a plain 16-byte copy made GCC bounce them
// through the stack into a vector register, and that reload stalls on
// store forwarding on every element (it was the hottest spot of the reader).
// The words are taken apart as soon as the value comes back: held as one
// value across the checks that follow, it was still bounced through the
// stack into a vector register, and that stall took a fifth of the reader.
struct Words {
  std::uint64_t head;
  std::uint64_t payload;
};

inline Words words_of(Value value) {
  auto words = std::bit_cast<std::array<std::uint64_t, 2>>(value);
  std::uint64_t head = words[0];
  std::uint64_t payload = words[1];
#if defined(__GNUC__)
  // Keeps the words in general registers so the two stores stay scalar.
  __asm__("" : "+r"(head), "+r"(payload));
#endif
  return {head, payload};
}

inline void store_value(Value& slot, Words words) {
  auto* bytes = reinterpret_cast<unsigned char*>(&slot);
  std::memcpy(bytes, &words.head, 8);
  std::memcpy(bytes + 8, &words.payload, 8);
}

// A large object's member while it is sorted: the first 16 key bytes as
// big-endian words (zero padded) and the member's position in the text.
struct SortKey {
  std::uint64_t high;
  std::uint64_t low;
  std::size_t index;
};

class Reader {
 public:
  Reader(std::string_view text, Arena& arena, Strings strings)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        arena_(arena),
        borrow_(strings != Strings::Copied),
        keep_text_(strings == Strings::BorrowedWithText) {
    items_.reserve(64);
    members_.reserve(64);
  }

  bool read_document(Value& root, int depth) {
    top_depth_ = depth;
    skip_whitespace();
    if (p_ == end_) return fail(ErrorCode::EofValue, end_);
    root = read_value(depth);
    if (failed()) return false;
    skip_whitespace();
    if (p_ != end_) return fail(ErrorCode::TrailingCharacters, p_ + 1);
    return true;
  }

  std::string error_message() const;

  void know(std::span<const KnownMember> known) { known_ = known; }

 private:
  // `p_` is at the member's value. Its key must lie in the text (no escape),
  // where the caller finds the value's bytes again.
  const KnownMember* known_here(std::string_view key) const {
    if (key.data() < begin_ || key.data() >= end_) return nullptr;
    for (const KnownMember& known : known_) {
      if (!known.bytes.empty() && key == known.key && static_cast<std::size_t>(end_ - p_) >= known.bytes.size() &&
          std::memcmp(p_, known.bytes.data(), known.bytes.size()) == 0) {
        return &known;
      }
    }
    return nullptr;
  }

  // `at` is one past the byte where the fault was found (the end of the text
  // when it ended early): the column counts bytes up to and including it.
  bool fail(ErrorCode code, const char* at) {
    error_ = code;
    error_at_ = at;
    return false;
  }
  // Values and strings come back in registers and failure through this flag:
  // a 16-byte result written through a pointer and read back at once stalls
  // on store forwarding, which showed as the hottest spot of the reader.
  Value fail_value(ErrorCode code, const char* at) {
    fail(code, at);
    return {};
  }
  std::string_view fail_string(ErrorCode code, const char* at) {
    fail(code, at);
    return {};
  }
  bool failed() const { return error_at_ != nullptr; }

  void skip_whitespace() {
    if (p_ < end_ && is_whitespace(*p_)) [[unlikely]] {
      plain_ = false;
      do ++p_;
      while (p_ < end_ && is_whitespace(*p_));
    }
  }

  // What a container's reading starts with: `plain_` and the record of the
  // container around it, both put back when it ends.
  struct Opened {
    const char* start;
    bool plain;
    Source* outer;
    Source* own;
  };

  // When the text is kept (strings borrowed, so the text outlives the
  // document), every container gets a record (see Source) before its
  // contents are read.
  Opened open_container() {
    Opened opened{p_, std::exchange(plain_, true), source_, nullptr};
    if (keep_text_) {
      opened.own = new (arena_.allocate(sizeof(Source), alignof(Source))) Source{nullptr, 0, source_};
      source_ = opened.own;
    }
    return opened;
  }

  // A container whose text is what the writer would make of it (no blanks,
  // keys in order, no escapes, integers only: `plain_` held throughout)
  // keeps that text.
  Value close_container(Value container, const Opened& opened) {
    if (opened.own != nullptr) {
      if (plain_) {
        opened.own->text = opened.start;
        opened.own->size = static_cast<std::size_t>(p_ - opened.start);
      }
      container.attach_source(opened.own);
      source_ = opened.outer;
    }
    plain_ = plain_ && opened.plain;
    return container;
  }

  // Strings and numbers are read in the container loops directly, sparing
  // the general dispatch for the values that most texts are made of.
  // Each path gives its words apart (see Words): joined as one value, the
  // three met in a vector register through the stack.
  Words read_element(int depth) {
    char c = *p_;
    if (c == '"') return words_of(Value::string_view_of(read_string()));
    if (is_digit(c) || c == '-') return words_of(read_number());
    return words_of(read_value(depth));
  }

  // `p_` is at the first byte of the value, which exists.
  Value read_value(int depth) {
    switch (*p_) {
      case '"': return Value::string_view_of(read_string());
      case '{': return read_object(depth);
      case '[': return read_array(depth);
      case 't': return read_literal("true") ? Value::boolean(true) : Value();
      case 'f': return read_literal("false") ? Value::boolean(false) : Value();
      case 'n': return read_literal("null") ? Value::null() : Value();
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
      case '9': return read_number();
      default: return fail_value(ErrorCode::ExpectedValue, p_ + 1);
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

  Value read_array(int depth) {
    if (depth == MAX_JSON_NESTING) return fail_value(ErrorCode::RecursionLimitExceeded, p_ + 1);
    Opened opened = open_container();
    ++p_;
    skip_whitespace();
    if (p_ == end_) return fail_value(ErrorCode::EofList, end_);
    if (*p_ == ']') {
      ++p_;
      return close_container(Value::array(arena_, {}), opened);
    }
    std::size_t base = items_.size();
    for (;;) {
      Words item = read_element(depth + 1);
      if (failed()) return {};
      store_value(items_.emplace_back(), item);
      skip_whitespace();
      if (p_ == end_) return fail_value(ErrorCode::EofList, end_);
      if (*p_ == ',') {
        ++p_;
        skip_whitespace();
        if (p_ == end_) return fail_value(ErrorCode::EofValue, end_);
        if (*p_ == ']') return fail_value(ErrorCode::TrailingComma, p_ + 1);
        continue;
      }
      if (*p_ == ']') break;
      return fail_value(ErrorCode::ExpectedListCommaOrEnd, p_ + 1);
    }
    ++p_;
    Value array = Value::array(arena_, std::span<const Value>(items_.data() + base, items_.size() - base));
    items_.resize(base);
    return close_container(array, opened);
  }

  Value read_object(int depth) {
    if (depth == MAX_JSON_NESTING) return fail_value(ErrorCode::RecursionLimitExceeded, p_ + 1);
    Opened opened = open_container();
    ++p_;
    skip_whitespace();
    if (p_ == end_) return fail_value(ErrorCode::EofObject, end_);
    if (*p_ == '}') {
      ++p_;
      return close_container(Value::object(arena_), opened);
    }
    if (*p_ != '"') return fail_value(ErrorCode::KeyMustBeString, p_ + 1);
    std::size_t base = members_.size();
    std::size_t sort_base = sort_keys_.size();
    // Order is checked as members arrive. A large object that turns out of
    // order takes its sort records from then on, while each key is still in
    // cache (the keys before it once, when the order breaks); one that
    // arrives sorted, as written worlds do, takes none.
    bool ordered = true;
    std::string_view previous_key;
    for (;;) {
      std::string_view key = read_string();
      if (failed()) return {};
      std::size_t index = members_.size() - base;
      if (ordered && index != 0 && !text::bytes_less(previous_key, key)) ordered = false;
      previous_key = key;
      if (!ordered && index >= kSmallObject) {
        if (sort_keys_.size() == sort_base) {
          for (std::size_t i = 0; i < index; ++i) sort_keys_.push_back(sort_key(members_[base + i].key, i));
        }
        sort_keys_.push_back(sort_key(key, index));
      }
      skip_whitespace();
      if (p_ == end_) return fail_value(ErrorCode::EofObject, end_);
      if (*p_ != ':') return fail_value(ErrorCode::ExpectedColon, p_ + 1);
      ++p_;
      skip_whitespace();
      if (p_ == end_) return fail_value(ErrorCode::EofValue, end_);
      Words value;
      if (const KnownMember* known = depth == top_depth_ && !known_.empty() ? known_here(key) : nullptr) {
        // The bytes stepped over need not be as the writer would put them:
        // the object holding them is not plain.
        p_ += known->bytes.size();
        value = words_of(known->value);
        plain_ = false;
      } else {
        value = read_element(depth + 1);
        if (failed()) return {};
      }
      Member& member = members_.emplace_back();
      member.key = key;
      store_value(member.value, value);
      skip_whitespace();
      if (p_ == end_) return fail_value(ErrorCode::EofObject, end_);
      if (*p_ == ',') {
        ++p_;
        skip_whitespace();
        if (p_ == end_) return fail_value(ErrorCode::EofValue, end_);
        if (*p_ == '"') continue;
        if (*p_ == '}') return fail_value(ErrorCode::TrailingComma, p_ + 1);
        return fail_value(ErrorCode::KeyMustBeString, p_ + 1);
      }
      if (*p_ == '}') break;
      return fail_value(ErrorCode::ExpectedObjectCommaOrEnd, p_ + 1);
    }
    ++p_;
    std::span<Member> members(members_.data() + base, members_.size() - base);
    if (!ordered) {
      plain_ = false;
      members = members.size() > kSmallObject ? order_large(members, sort_base) : order_small(members);
    }
    Value object = Value::object_sorted(arena_, members);
    members_.resize(base);
    sort_keys_.resize(sort_base);
    return close_container(object, opened);
  }

  // Sorts by key bytes and drops all but the last of equal keys.
  static std::span<Member> order_small(std::span<Member> members) {
    std::size_t n = members.size();
    // Insertion sort is stable: equal keys stay in text order.
    for (std::size_t j = 1; j < n; ++j) {
      Member m = members[j];
      std::size_t k = j;
      while (k > 0 && text::bytes_less(m.key, members[k - 1].key)) {
        members[k] = members[k - 1];
        --k;
      }
      members[k] = m;
    }
    std::size_t kept = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (j + 1 < n && members[j].key == members[j + 1].key) continue;
      members[kept++] = members[j];
    }
    return members.first(kept);
  }

  // Sorts by key bytes and drops all but the last of equal keys, using the
  // object's sort records from `sort_base` on: a stable radix sort over the
  // key prefixes (text order survives among equal prefixes), with whole keys
  // read only within runs of equal prefixes.
  std::span<Member> order_large(std::span<Member> members, std::size_t sort_base) {
    std::size_t n = members.size();
    SortKey* from = sort_keys_.data() + sort_base;
    sort_scratch_.resize(n);
    SortKey* to = sort_scratch_.data();
    // Only the bytes that differ somewhere need a pass.
    std::uint64_t high_or = 0, high_and = ~std::uint64_t{0}, low_or = 0, low_and = ~std::uint64_t{0};
    for (std::size_t i = 0; i < n; ++i) {
      high_or |= from[i].high;
      high_and &= from[i].high;
      low_or |= from[i].low;
      low_and &= from[i].low;
    }
    for (std::size_t b = 16; b-- > 0;) {
      std::uint64_t varying = b < 8 ? high_or ^ high_and : low_or ^ low_and;
      unsigned shift = static_cast<unsigned>(56 - 8 * (b & 7));
      if (((varying >> shift) & 0xFF) == 0) continue;
      std::array<std::size_t, 256> offset{};
      for (std::size_t i = 0; i < n; ++i) ++offset[prefix_byte(from[i], b < 8, shift)];
      std::size_t sum = 0;
      for (auto& o : offset) sum += std::exchange(o, sum);
      for (std::size_t i = 0; i < n; ++i) to[offset[prefix_byte(from[i], b < 8, shift)]++] = from[i];
      std::swap(from, to);
    }
    // Keys that share their first 16 bytes (or differ only in NUL padding)
    // are ordered by all their bytes; stable, so text order stays among
    // equal keys.
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i + 1;
      while (j < n && same_prefix(from[i], from[j])) ++j;
      if (j - i > 1) {
        std::stable_sort(from + i, from + j, [members](const SortKey& x, const SortKey& y) {
          return text::bytes_less(members[x.index].key, members[y.index].key);
        });
      }
      i = j;
    }
    sorted_members_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const Member& m = members[from[i].index];
      bool superseded = i + 1 < n && same_prefix(from[i], from[i + 1]) && members[from[i + 1].index].key == m.key;
      if (!superseded) sorted_members_.push_back(m);
    }
    std::copy(sorted_members_.begin(), sorted_members_.end(), members.begin());
    return members.first(sorted_members_.size());
  }

  static bool same_prefix(const SortKey& a, const SortKey& b) { return a.high == b.high && a.low == b.low; }

  static std::size_t prefix_byte(const SortKey& k, bool high, unsigned shift) {
    return static_cast<std::size_t>(((high ? k.high : k.low) >> shift) & 0xFF);
  }

  static SortKey sort_key(std::string_view key, std::size_t index) {
    unsigned char prefix[16] = {};
    std::memcpy(prefix, key.data(), std::min<std::size_t>(key.size(), 16));
    return SortKey{load_big_endian(prefix), load_big_endian(prefix + 8), index};
  }

  static std::uint64_t load_big_endian(const unsigned char* bytes) {
    std::uint64_t v;
    std::memcpy(&v, bytes, 8);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
  }

  // `p_` is at the opening quote.
  std::string_view read_string() {
    const char* start = p_ + 1;
    const char* q = start;
    for (;;) {
      q = text::skip_plain_ascii(q, end_);
      if (q == end_) return fail_string(ErrorCode::EofString, end_);
      char c = *q;
      if (c == '"') {
        p_ = q + 1;
        return store(start, static_cast<std::size_t>(q - start));
      }
      if (c == '\\') {
        plain_ = false;
        scratch_.assign(start, q);
        return read_escaped_string(q);
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail_string(ErrorCode::ControlCharacter, q + 1);
      if (!skip_utf8_sequence(q)) return {};
    }
  }

  // Continues a string from its first backslash, decoding into the scratch
  // buffer.
  std::string_view read_escaped_string(const char* q) {
    for (;;) {
      const char* run = q;
      q = text::skip_plain_ascii(q, end_);
      scratch_.append(run, q);
      if (q == end_) return fail_string(ErrorCode::EofString, end_);
      char c = *q;
      if (c == '"') {
        p_ = q + 1;
        return arena_.copy(scratch_);
      }
      if (c == '\\') {
        if (!read_escape(q)) return {};
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail_string(ErrorCode::ControlCharacter, q + 1);
      run = q;
      if (!skip_utf8_sequence(q)) return {};
      scratch_.append(run, q);
    }
  }

  // Copies a run of the text into the arena through a chunk the reader
  // bumps itself: most strings are short, and a short copy done inline as
  // one 16-byte move costs less than an allocator and a memcpy call each.
  std::string_view store(const char* text, std::size_t n) {
    constexpr std::size_t block = 16;
    if (borrow_) return {text, n};
    if (n > kLargeString) return arena_.copy(std::string_view(text, n));
    if (static_cast<std::size_t>(chunk_end_ - chunk_) < n + block) refill_chunk(n + block);
    char* out = chunk_;
    // The over-read stays inside the text and the over-write inside the
    // chunk's slack.
    if (n <= block && end_ - text >= static_cast<std::ptrdiff_t>(block))
      std::memcpy(out, text, block);
    else
      std::memcpy(out, text, n);
    chunk_ += n;
    return {out, n};
  }

  void refill_chunk(std::size_t needed) {
    std::size_t size = std::max(next_chunk_, needed);
    chunk_ = static_cast<char*>(arena_.allocate(size, 1));
    chunk_end_ = chunk_ + size;
    if (next_chunk_ < kMaxChunk) next_chunk_ *= 2;
  }

  // `q` is at a backslash; on success it is past the escape.
  bool read_escape(const char*& q) {
    if (q + 1 == end_) return fail(ErrorCode::EofString, end_);
    char decoded;
    switch (q[1]) {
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
    char utf8[4];
    if (unit < 0xD800 || unit > 0xDBFF) {
      scratch_.append(utf8, text::put_utf8(utf8, static_cast<std::uint32_t>(unit)));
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
    scratch_.append(utf8, text::put_utf8(utf8, cp));
    return true;
  }

  // `q` is at a byte >= 0x80; on success it is past one well-formed UTF-8
  // sequence.
  bool skip_utf8_sequence(const char*& q) {
    text::Utf8Sequence sequence = text::utf8_sequence(q, end_);
    if (sequence.length == 0) {
      if (sequence.bad != 0 && q + sequence.bad == end_) return fail(ErrorCode::EofString, end_);
      return fail(ErrorCode::InvalidUnicodeCodePoint, q + sequence.bad + 1);
    }
    q += sequence.length;
    return true;
  }

  // `p_` is at '-' or a digit.
  Value read_number() {
    const char* start = p_;
    const char* q = p_;
    bool negative = false;
    if (*q == '-') {
      negative = true;
      ++q;
      if (q == end_) return fail_value(ErrorCode::EofValue, end_);
      if (!is_digit(*q)) return fail_value(ErrorCode::InvalidNumber, q + 1);
    }
    const char* int_begin = q;
    std::uint64_t magnitude = 0;
    if (*q == '0') {
      ++q;
      if (q < end_ && is_digit(*q)) return fail_value(ErrorCode::InvalidNumber, q + 1);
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
      if (q == end_) return fail_value(ErrorCode::EofValue, end_);
      if (!is_digit(*q)) return fail_value(ErrorCode::InvalidNumber, q + 1);
      frac_begin = q;
      while (q < end_ && is_digit(*q)) ++q;
      frac_end = q;
      is_double = true;
    }
    std::int64_t exponent = 0;
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q == end_) return fail_value(ErrorCode::EofValue, end_);
      bool exponent_negative = false;
      if (*q == '+' || *q == '-') {
        exponent_negative = *q == '-';
        ++q;
        if (q == end_) return fail_value(ErrorCode::EofValue, end_);
      }
      if (!is_digit(*q)) return fail_value(ErrorCode::InvalidNumber, q + 1);
      while (q < end_ && is_digit(*q)) {
        exponent = exponent * 10 + (*q - '0');
        ++q;
        if (exponent > std::numeric_limits<std::int32_t>::max()) {
          // An exponent beyond 32 bits: zero or underflow reads as a signed
          // zero; a growing non-zero value fails at the digit that overflowed.
          if (!exponent_negative && has_nonzero_digit(int_begin, int_end, frac_begin, frac_end))
            return fail_value(ErrorCode::NumberOutOfRange, q);
          while (q < end_ && is_digit(*q)) ++q;
          p_ = q;
          plain_ = false;
          return Value::dbl(negative ? -0.0 : 0.0);
        }
      }
      if (exponent_negative) exponent = -exponent;
      is_double = true;
    }
    p_ = q;

    if (!is_double) {
      std::size_t digits = static_cast<std::size_t>(int_end - int_begin);
      if (digits <= 19 || fits_u64(int_begin, digits)) {
        if (!negative) return Value::uint(magnitude);
        if (magnitude == 0) {
          plain_ = false;
          return Value::dbl(-0.0);
        }
        if (magnitude <= std::uint64_t{1} << 63) return Value::neg_int(static_cast<std::int64_t>(~magnitude + 1));
      }
    }

    // Whatever the writer makes of a double, or of "-0", need not be the
    // literal read.
    plain_ = false;
    double d = 0;
    auto [end, ec] = std::from_chars(start, q, d);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
      if (scientific_exponent(int_begin, int_end, frac_begin, frac_end, exponent) >= 0)
        return fail_value(ErrorCode::NumberOutOfRange, q);
      d = negative ? -0.0 : 0.0;
    }
    return Value::dbl(d);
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

  static constexpr std::size_t kLargeString = 4096;
  // Objects up to this size are sorted in place when they arrive unordered;
  // larger ones keep sort records.
  static constexpr std::size_t kSmallObject = 16;
  static constexpr std::size_t kMaxChunk = 64 * 1024;

  const char* begin_;
  const char* p_;
  const char* end_;
  Arena& arena_;
  bool borrow_;
  bool keep_text_;
  bool plain_ = true;
  Source* source_ = nullptr;
  char* chunk_ = nullptr;
  char* chunk_end_ = nullptr;
  std::size_t next_chunk_ = 1024;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::vector<SortKey> sort_keys_;
  std::vector<SortKey> sort_scratch_;
  std::vector<Member> sorted_members_;
  std::string scratch_;
  ErrorCode error_ = ErrorCode::EofValue;
  const char* error_at_ = nullptr;
  int top_depth_ = 0;
  std::span<const KnownMember> known_;
};

std::string Reader::error_message() const {
  const char* at = error_at_;
  const char* line_start = begin_;
  std::size_t line = 1;
  for (const char* c = begin_; c < at; ++c) {
    if (*c == '\n') {
      ++line;
      line_start = c + 1;
    }
  }
  auto column = static_cast<std::size_t>(at - line_start);
  std::string message(description(error_));
  message += " at line ";
  message += std::to_string(line);
  message += " column ";
  message += std::to_string(column);
  return message;
}

}  // namespace

Result<Document> parse(std::string_view text, Strings strings, int levels_above) {
  Document doc;
  Reader reader(text, doc.arena, strings);
  if (!reader.read_document(doc.root, levels_above)) return std::unexpected(reader.error_message());
  return doc;
}

Result<Document> parse_knowing(std::string_view text, std::span<const KnownMember> known) {
  Document doc;
  Reader reader(text, doc.arena, Strings::Borrowed);
  reader.know(known);
  if (!reader.read_document(doc.root, 0)) return std::unexpected(reader.error_message());
  return doc;
}

Result<Document> parse_argument(std::string_view text, std::string_view label, Strings strings, int levels_above) {
  auto parsed = parse(text, strings, levels_above);
  if (!parsed) return fail("bad " + std::string(label) + " json: " + parsed.error());
  return parsed;
}

}  // namespace vorn::json
