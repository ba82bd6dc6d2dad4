#include "writer.hpp"

#include "sink.hpp"
#include "vorn_text/bytes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace vorn::json {

namespace {

// Works with the cursor sink of the writer and with plain string appends
// (the standalone entry, which is called many times on one growing string).
template <class Out>
void put_quoted(std::string_view text, Out& out) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* end = p + text.size();
  out.put('"');
  while (p < end) {
    const char* run = p;
    p = text::skip_unescaped(p, end);
    out.put(std::string_view(run, static_cast<std::size_t>(p - run)));
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p++);
    char escape[6] = {'\\', 0, '0', '0', hex[c >> 4], hex[c & 0xF]};
    std::size_t length = 2;
    switch (c) {
      case '"': escape[1] = '"'; break;
      case '\\': escape[1] = '\\'; break;
      case '\b': escape[1] = 'b'; break;
      case '\t': escape[1] = 't'; break;
      case '\n': escape[1] = 'n'; break;
      case '\f': escape[1] = 'f'; break;
      case '\r': escape[1] = 'r'; break;
      default:
        escape[1] = 'u';
        length = 6;
    }
    out.put(std::string_view(escape, length));
  }
  out.put('"');
}

struct AppendOut {
  std::string& s;
  void put(char c) { s.push_back(c); }
  void put(std::string_view v) { s.append(v); }
};


// Formats into `out` (32 bytes: the longest result is a sign, "0.", four
// zeros and 17 digits) and returns the length.
std::size_t format_double(double d, char* out) {
  char sci[32];
  auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  (void)ec;  // 32 bytes always suffice
  // sci holds "[-]d[.ddd]e(+|-)XX": split it into the significant digits and
  // the decimal exponent of the first one.
  const char* p = sci;
  std::size_t n = 0;
  if (*p == '-') {
    out[n++] = '-';
    ++p;
  }
  char digits[20];
  std::size_t count = 0;
  digits[count++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[count++] = *p++;
  }
  ++p;
  bool exponent_negative = *p++ == '-';
  int exponent = 0;
  while (p < sci_end) exponent = exponent * 10 + (*p++ - '0');
  if (exponent_negative) exponent = -exponent;

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out[n++] = '0';
      out[n++] = '.';
      for (int i = -1; i > exponent; --i) out[n++] = '0';
      std::memcpy(out + n, digits, count);
      n += count;
    } else {
      auto whole = static_cast<std::size_t>(exponent) + 1;
      if (count <= whole) {
        std::memcpy(out + n, digits, count);
        n += count;
        for (std::size_t i = count; i < whole; ++i) out[n++] = '0';
        out[n++] = '.';
        out[n++] = '0';
      } else {
        std::memcpy(out + n, digits, whole);
        n += whole;
        out[n++] = '.';
        std::memcpy(out + n, digits + whole, count - whole);
        n += count - whole;
      }
    }
    return n;
  }
  out[n++] = digits[0];
  if (count > 1) {
    out[n++] = '.';
    std::memcpy(out + n, digits + 1, count - 1);
    n += count - 1;
  }
  out[n++] = 'e';
  out[n++] = exponent < 0 ? '-' : '+';
  auto result = std::to_chars(out + n, out + 32, exponent < 0 ? -exponent : exponent);
  return static_cast<std::size_t>(result.ptr - out);
}

void put_value(const Value& value, Sink& sink);

// An object read from plain text and changed since (a world with a few of
// its entities changed). A member whose key still stands in that text just
// before its value's unchanged text is written as it was read, `"key":value`,
// and neighbours that stood side by side are copied as one run with the comma
// between them: one copy for the whole stretch of a world an action left
// alone, instead of a key and a copy per entity.
void put_changed_object(const Value& value, std::string_view read, Sink& sink) {
  auto at = [](const char* p) { return reinterpret_cast<std::uintptr_t>(p); };
  const std::uintptr_t low = at(read.data());
  const std::uintptr_t high = low + read.size();
  const char* run = nullptr;
  const char* run_end = nullptr;
  bool first = true;
  auto flush = [&] {
    if (run == nullptr) return;
    if (!first) sink.put(',');
    first = false;
    sink.put(std::string_view(run, static_cast<std::size_t>(run_end - run)));
    run = nullptr;
  };
  sink.put('{');
  for (const Member& member : value.members()) {
    // Keys set since were copied out of the text; the key's quote, the colon
    // and the value then follow in the plain text, with no blank between.
    std::string_view stands = member.value.source();
    const char* key = member.key.data();
    if (!stands.empty() && at(key) > low && at(stands.data()) + stands.size() <= high &&
        at(key) + member.key.size() + 2 == at(stands.data())) {
      const char* end = stands.data() + stands.size();
      if (run != nullptr && key - 1 == run_end + 1) {
        run_end = end;
      } else {
        flush();
        run = key - 1;
        run_end = end;
      }
      continue;
    }
    flush();
    if (!first) sink.put(',');
    first = false;
    put_quoted(member.key, sink);
    sink.put(':');
    put_value(member.value, sink);
  }
  flush();
  sink.put('}');
}

void put_value(const Value& value, Sink& sink) {
  switch (value.kind()) {
    case Kind::Null: sink.put(std::string_view("null")); return;
    case Kind::Bool: sink.put(value.as_bool() ? std::string_view("true") : std::string_view("false")); return;
    case Kind::UInt: put_integer(value.as_uint(), sink); return;
    case Kind::NegInt: put_integer(value.as_neg_int(), sink); return;
    case Kind::Double: {
      char* out = sink.reserve(32);
      sink.commit(format_double(value.as_double(), out));
      return;
    }
    case Kind::String: put_quoted(value.as_string(), sink); return;
    case Kind::Array: {
      if (std::string_view text = value.source(); !text.empty()) {
        sink.put(text);
        return;
      }
      sink.put('[');
      bool first = true;
      for (const Value& item : value.items()) {
        if (!first) sink.put(',');
        first = false;
        put_value(item, sink);
      }
      sink.put(']');
      return;
    }
    case Kind::Object: {
      if (std::string_view text = value.source(); !text.empty()) {
        sink.put(text);
        return;
      }
      if (std::string_view text = value.source_as_read(); !text.empty()) {
        put_changed_object(value, text, sink);
        return;
      }
      sink.put('{');
      bool first = true;
      for (const Member& member : value.members()) {
        if (!first) sink.put(',');
        first = false;
        put_quoted(member.key, sink);
        sink.put(':');
        put_value(member.value, sink);
      }
      sink.put('}');
      return;
    }
  }
}

}  // namespace

void write(const Value& value, std::string& out) {
  Sink sink(out);
  put_value(value, sink);
}

std::string to_string(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

void put_quoted(std::string_view text, Sink& sink) {
  // Most strings are short keys and names that need no escape: check and
  // copy them as one or two (overlapping) words.
  const char* p = text.data();
  std::size_t n = text.size();
  char* out = sink.reserve(n + 2);
  bool plain;
  if (n >= 8 && n <= 16) {
    std::uint64_t first = text::load8(p);
    std::uint64_t last = text::load8(p + n - 8);
    plain = (text::escape_bytes(first) | text::escape_bytes(last)) == 0;
    std::memcpy(out + 1, &first, 8);
    std::memcpy(out + 1 + n - 8, &last, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t first = text::load4(p);
    std::uint32_t last = text::load4(p + n - 4);
    plain = text::escape_bytes(first | (std::uint64_t{last} << 32)) == 0;
    std::memcpy(out + 1, &first, 4);
    std::memcpy(out + 1 + n - 4, &last, 4);
  } else if (n < 4) {
    plain = true;
    for (std::size_t i = 0; i < n; ++i) {
      plain = plain && !text::needs_escape(p[i]);
      out[i + 1] = p[i];
    }
  } else {
    plain = text::skip_unescaped(p, p + n) == p + n;
    if (plain) std::memcpy(out + 1, p, n);
  }
  if (plain) {
    out[0] = '"';
    out[n + 1] = '"';
    sink.commit(n + 2);
    return;
  }
  put_quoted<Sink>(text, sink);
}

void append_quoted(std::string_view text, std::string& out) {
  AppendOut sink{out};
  put_quoted(text, sink);
}

void append_double(double d, std::string& out) {
  char buffer[32];
  out.append(buffer, format_double(d, buffer));
}

}  // namespace vorn::json
