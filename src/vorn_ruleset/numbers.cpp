/*
 * Converts JSON numbers and 128-bit integers to int64 values within plus or minus
 * MAX_SAFE_INTEGER; each failure carries the offending value's text and a label.
 */
#include "numbers.hpp"

#include <cmath>

#include "limits.hpp"
#include "messages.hpp"
#include "vorn_json/writer.hpp"

namespace vorn::ruleset {

std::string i128_to_string(i128 n) {
  if (n == 0) return "0";
  bool negative = n < 0;
  // Work on the negative side so the smallest value needs no special case.
  i128 rest = negative ? n : -n;
  std::string digits;
  while (rest != 0) {
    // With rest at or below zero, rest % 10 lies in -9..0: for -123 the loop emits '3', '2', '1',
    // then '-', and reversing gives "-123".
    digits.push_back(static_cast<char>('0' - static_cast<int>(rest % 10)));
    rest /= 10;
  }
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

Result<std::int64_t> assert_int128(i128 n, std::string_view label) {
  if (n > MAX_SAFE_INTEGER || n < -MAX_SAFE_INTEGER) return fail(msg::not_js_safe(label, i128_to_string(n)));
  return static_cast<std::int64_t>(n);
}

// Widens to i128 so one range check serves both widths.
Result<std::int64_t> assert_int(std::int64_t n, std::string_view label) { return assert_int128(n, label); }

Result<std::int64_t> value_int(const json::Value* value, std::string_view label) {
  // A null pointer is read as JSON null, which falls to the default case and fails.
  json::Value missing = json::Value::null();
  const json::Value& v = value != nullptr ? *value : missing;
  switch (v.kind()) {
    case json::Kind::UInt:
      if (v.as_uint() <= static_cast<std::uint64_t>(MAX_SAFE_INTEGER)) return static_cast<std::int64_t>(v.as_uint());
      return fail(msg::not_js_safe(label, std::to_string(v.as_uint())));
    case json::Kind::NegInt: return assert_int(v.as_neg_int(), label);
    case json::Kind::Double: {
      double d = v.as_double();
      // Only whole doubles in range pass: 3.0 gives 3, 3.5 fails, and NaN fails both comparisons.
      if (std::fabs(d) <= static_cast<double>(MAX_SAFE_INTEGER) && d == std::trunc(d)) {
        return static_cast<std::int64_t>(d);
      }
      break;
    }
    default: break;
  }
  return fail(msg::not_js_safe(label, json::to_string(v)));
}

}  // namespace vorn::ruleset
