#include "canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "vorn_text/nfc.hpp"
#include "vorn_text/utf.hpp"
#include "vorn_json/writer.hpp"

namespace vorn::events {

namespace {

using json::Kind;
using json::Member;
using json::Value;

std::unexpected<CanonError> fail(CanonError e) { return std::unexpected(e); }

void append_integer(std::int64_t n, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

std::expected<void, CanonError> append_safe(std::int64_t n, std::string& out) {
  if (n > MAX_SAFE_INTEGER || n < -MAX_SAFE_INTEGER) return fail(CanonError::UnsafeInteger);
  append_integer(n, out);
  return {};
}

// Whole doubles print as integers, so 1.0 and 1 sign alike; everything a
// double-based sibling could not round-trip is refused.
std::expected<void, CanonError> append_double(double d, std::string& out) {
  if (d != d || d == std::numeric_limits<double>::infinity() || d == -std::numeric_limits<double>::infinity()) {
    return fail(CanonError::NonIntegerNumber);
  }
  if (d == 0 && std::signbit(d)) return fail(CanonError::NegativeZero);
  constexpr double two63 = 9223372036854775808.0;
  constexpr double two64 = 18446744073709551616.0;
  std::int64_t as_signed = d >= two63    ? std::numeric_limits<std::int64_t>::max()
                           : d < -two63 ? std::numeric_limits<std::int64_t>::min()
                                        : static_cast<std::int64_t>(d);
  if (d == static_cast<double>(as_signed)) return append_safe(as_signed, out);
  if (d < 0) return fail(CanonError::NonIntegerNumber);
  std::uint64_t as_unsigned = d >= two64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(d);
  if (d != static_cast<double>(as_unsigned)) return fail(CanonError::NonIntegerNumber);
  if (as_unsigned >= (std::uint64_t{1} << 53)) return fail(CanonError::UnsafeInteger);
  append_integer(static_cast<std::int64_t>(as_unsigned), out);
  return {};
}

std::expected<void, CanonError> append_string(std::string_view s, std::string& out) {
  if (!text::is_nfc(s)) return fail(CanonError::NonNfc);
  json::append_quoted(s, out);
  return {};
}

std::expected<void, CanonError> append_member(const Member& m, std::string& out, int depth) {
  if (!text::is_nfc(m.key)) return fail(CanonError::NonNfc);
  json::append_quoted(m.key, out);
  out.push_back(':');
  return append_canonical_json(m.value, out, depth + 1);
}

std::expected<void, CanonError> append_object(const Value& value, std::string& out, int depth) {
  auto members = value.members();
  if (value.find("__proto__") != nullptr) return fail(CanonError::ForbiddenKey);
  out.push_back('{');
  // Members are held in byte order, which is already UTF-16 order unless a
  // key has a character at or above U+E000.
  bool byte_order = std::all_of(members.begin(), members.end(),
                                [](const Member& m) { return text::utf16_order_is_byte_order(m.key); });
  if (byte_order) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i != 0) out.push_back(',');
      if (auto r = append_member(members[i], out, depth); !r) return r;
    }
  } else {
    std::vector<const Member*> order;
    order.reserve(members.size());
    for (const Member& m : members) order.push_back(&m);
    std::sort(order.begin(), order.end(),
              [](const Member* a, const Member* b) { return text::compare_utf16(a->key, b->key) < 0; });
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i != 0) out.push_back(',');
      if (auto r = append_member(*order[i], out, depth); !r) return r;
    }
  }
  out.push_back('}');
  return {};
}

}  // namespace

std::string_view canon_error_name(CanonError error) {
  switch (error) {
    case CanonError::NonIntegerNumber: return "NonIntegerNumber";
    case CanonError::UnsafeInteger: return "UnsafeInteger";
    case CanonError::NegativeZero: return "NegativeZero";
    case CanonError::ForbiddenKey: return "ForbiddenKey";
    case CanonError::DepthExceeded: return "DepthExceeded";
    case CanonError::NonNfc: return "NonNfc";
  }
  return "NonIntegerNumber";
}

std::expected<void, CanonError> append_canonical_json(const Value& value, std::string& out, int depth) {
  if (depth > MAX_CANONICAL_DEPTH) return fail(CanonError::DepthExceeded);
  switch (value.kind()) {
    case Kind::Null: out.append("null"); return {};
    case Kind::Bool: out.append(value.as_bool() ? "true" : "false"); return {};
    case Kind::UInt:
      if (value.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(CanonError::UnsafeInteger);
      }
      return append_safe(static_cast<std::int64_t>(value.as_uint()), out);
    case Kind::NegInt: return append_safe(value.as_neg_int(), out);
    case Kind::Double: return append_double(value.as_double(), out);
    case Kind::String: return append_string(value.as_string(), out);
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = append_canonical_json(item, out, depth + 1); !r) return r;
      }
      out.push_back(']');
      return {};
    }
    case Kind::Object: return append_object(value, out, depth);
  }
  return {};
}

std::expected<std::string, CanonError> canonical_json(const Value& value, int depth) {
  std::string out;
  if (auto r = append_canonical_json(value, out, depth); !r) return std::unexpected(r.error());
  return out;
}

void append_js_json_string(std::string_view text, std::string& out) { json::append_quoted(text, out); }

std::expected<void, CanonError> assert_nfc(std::string_view text) {
  if (!text::is_nfc(text)) return fail(CanonError::NonNfc);
  return {};
}

}  // namespace vorn::events
