/*
 * Writes a JSON value tree as canonical text into a sink, or refuses a value that has none:
 * integers past MAX_SAFE_INTEGER, doubles that are not whole or not finite, negative zero, strings
 * or keys not in NFC, objects with a __proto__ key, and nesting past MAX_CANONICAL_DEPTH.
 * CanonicalWriter recurses through arrays and objects, passing depth plus one to each child. It
 * stops at the first refusal and leaves whatever it already wrote in the sink. Object members come
 * out in the UTF-16 order of their keys. append_canonical_json runs the writer over a caller's
 * string, and canonical_json runs it over a fresh one.
 */
#include "canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "vorn_text/bytes.hpp"
#include "vorn_text/nfc.hpp"
#include "vorn_text/utf.hpp"
#include "vorn_json/sink.hpp"
#include "vorn_json/writer.hpp"

namespace vorn::events {

namespace {

using json::Kind;
using json::Member;
using json::Sink;
using json::Value;

std::unexpected<CanonError> fail(CanonError e) { return std::unexpected(e); }

// A string whose highest byte is below FIRST_NFC_SENSITIVE_BYTE is taken as NFC without the full
// is_nfc scan, so only strings that reach that byte pay for it.
bool nfc(std::string_view s) { return text::highest_byte(s) < text::FIRST_NFC_SENSITIVE_BYTE || text::is_nfc(s); }

class CanonicalWriter {
 public:
  explicit CanonicalWriter(Sink& sink) : sink_(sink) {}

  std::expected<void, CanonError> write(const Value& value, int depth) {
    // Depth counts from the caller's starting depth, so a scalar one level past
    // MAX_CANONICAL_DEPTH is refused just as a container would be.
    if (depth > MAX_CANONICAL_DEPTH) return fail(CanonError::DepthExceeded);
    switch (value.kind()) {
      case Kind::Null: sink_.put(std::string_view("null")); return {};
      case Kind::Bool: sink_.put(value.as_bool() ? std::string_view("true") : std::string_view("false")); return {};
      case Kind::UInt:
        // Unsigned values can only overflow upward, so they need just this one bound.
        if (value.as_uint() > static_cast<std::uint64_t>(MAX_SAFE_INTEGER)) return fail(CanonError::UnsafeInteger);
        json::put_integer(value.as_uint(), sink_);
        return {};
      case Kind::NegInt: return safe_integer(value.as_neg_int());
      case Kind::Double: return whole_double(value.as_double());
      case Kind::String:
        if (!nfc(value.as_string())) return fail(CanonError::NonNfc);
        json::put_quoted(value.as_string(), sink_);
        return {};
      case Kind::Array: return array(value, depth);
      case Kind::Object: return object(value, depth);
    }
    // Reached only for a kind outside the cases above, which writes nothing and succeeds.
    return {};
  }

 private:
  std::expected<void, CanonError> safe_integer(std::int64_t n) {
    // One bound serves both signs because the safe range is symmetric.
    if (n > MAX_SAFE_INTEGER || n < -MAX_SAFE_INTEGER) return fail(CanonError::UnsafeInteger);
    json::put_integer(n, sink_);
    return {};
  }

  // Whole doubles print as integers, so 1.0 and 1 sign alike; anything a
  // double-based sibling could not round-trip is refused.
  std::expected<void, CanonError> whole_double(double d) {
    if (std::isnan(d) || std::isinf(d)) return fail(CanonError::NonIntegerNumber);
    if (d == 0 && std::signbit(d)) return fail(CanonError::NegativeZero);
    // The casts below are clamped first because converting a double outside the integer range is
    // undefined; a clamped value then fails the round-trip test. Example: 2.5 casts to 2, 2.0
    // differs from 2.5, and it falls through to the unsigned check.
    constexpr double two63 = 9223372036854775808.0;
    constexpr double two64 = 18446744073709551616.0;
    std::int64_t as_signed = d >= two63    ? std::numeric_limits<std::int64_t>::max()
                             : d < -two63 ? std::numeric_limits<std::int64_t>::min()
                                          : static_cast<std::int64_t>(d);
    if (d == static_cast<double>(as_signed)) return safe_integer(as_signed);
    // A negative value that did not round-trip as signed is not whole, so it is refused here.
    // Example: -2.5 gives -2, which does not match.
    if (d < 0) return fail(CanonError::NonIntegerNumber);
    // Only positive values reach this point: those that are not whole, and those at or above
    // two63. Example: 2.5 gives 2 and is refused as NonIntegerNumber, while 1e19 round-trips and
    // is refused as UnsafeInteger.
    std::uint64_t as_unsigned =
        d >= two64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(d);
    if (d != static_cast<double>(as_unsigned)) return fail(CanonError::NonIntegerNumber);
    if (as_unsigned >= (std::uint64_t{1} << 53)) return fail(CanonError::UnsafeInteger);
    json::put_integer(as_unsigned, sink_);
    return {};
  }

  std::expected<void, CanonError> array(const Value& value, int depth) {
    sink_.put('[');
    bool first = true;
    for (const Value& item : value.items()) {
      if (!first) sink_.put(',');
      first = false;
      if (auto r = write(item, depth + 1); !r) return r;
    }
    sink_.put(']');
    return {};
  }

  std::expected<void, CanonError> member(const Member& m, bool check_key, int depth) {
    // check_key is false when no key in the object reaches FIRST_NFC_SENSITIVE_BYTE, which spares
    // each key the is_nfc call.
    if (check_key && !text::is_nfc(m.key)) return fail(CanonError::NonNfc);
    json::put_quoted(m.key, sink_);
    sink_.put(':');
    return write(m.value, depth + 1);
  }

  std::expected<void, CanonError> object(const Value& value, int depth) {
    // An object holding a __proto__ member is refused whatever that member's value is.
    if (value.find("__proto__") != nullptr) return fail(CanonError::ForbiddenKey);
    auto members = value.members();
    // hi is the highest byte across all keys. It decides both whether keys need the NFC check and
    // whether the held order can be written as it is.
    unsigned char hi = 0;
    for (const Member& m : members) hi = std::max(hi, text::highest_byte(m.key));
    bool check_keys = hi >= text::FIRST_NFC_SENSITIVE_BYTE;
    sink_.put('{');
    if (hi < text::FIRST_ORDER_SENSITIVE_BYTE) {
      // Held in byte order, which is UTF-16 order for these keys.
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) sink_.put(',');
        if (auto r = member(members[i], check_keys, depth); !r) return r;
      }
    } else {
      // Keys at or above FIRST_ORDER_SENSITIVE_BYTE can order differently in UTF-16 than in bytes.
      // Pointers are sorted instead, so the const value itself is never reordered.
      std::vector<const Member*> order;
      order.reserve(members.size());
      for (const Member& m : members) order.push_back(&m);
      std::sort(order.begin(), order.end(),
                [](const Member* a, const Member* b) { return text::compare_utf16(a->key, b->key) < 0; });
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i != 0) sink_.put(',');
        if (auto r = member(*order[i], check_keys, depth); !r) return r;
      }
    }
    sink_.put('}');
    return {};
  }

  Sink& sink_;
};

}  // namespace

// The returned names spell the enumerators, because messages print them.
std::string_view canon_error_name(CanonError error) {
  switch (error) {
    case CanonError::NonIntegerNumber: return "NonIntegerNumber";
    case CanonError::UnsafeInteger: return "UnsafeInteger";
    case CanonError::NegativeZero: return "NegativeZero";
    case CanonError::ForbiddenKey: return "ForbiddenKey";
    case CanonError::DepthExceeded: return "DepthExceeded";
    case CanonError::NonNfc: return "NonNfc";
  }
  // A value outside the enumerators falls back to the first name.
  return "NonIntegerNumber";
}

std::expected<void, CanonError> append_canonical_json(const Value& value, std::string& out, int depth) {
  Sink sink(out);
  CanonicalWriter writer(sink);
  return writer.write(value, depth);
}

std::expected<std::string, CanonError> canonical_json(const Value& value, int depth) {
  std::string out;
  // On failure the partial text is dropped along with the local string.
  if (auto r = append_canonical_json(value, out, depth); !r) return std::unexpected(r.error());
  return out;
}


// Uses the same fast path as nfc, so a text below FIRST_NFC_SENSITIVE_BYTE passes without a
// normalisation scan.
std::expected<void, CanonError> assert_nfc(std::string_view text) {
  if (!nfc(text)) return fail(CanonError::NonNfc);
  return {};
}

}  // namespace vorn::events
