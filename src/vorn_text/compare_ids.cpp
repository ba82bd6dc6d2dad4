/*
 * Gives ids a total order. A text is numeric when it is an optional minus followed by at least one
 * ASCII digit, with no length limit. Numeric ids sort before all others and compare by their
 * normalised sign and digits. Non-numeric pairs, and numeric pairs of equal value such as "007"
 * and "7", fall back to byte order, so two different texts never compare equal.
 */
#include "compare_ids.hpp"

namespace vorn::text {

namespace {

bool is_numeric(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::strong_ordering compare_values(NormalizedNumeric x, NormalizedNumeric y) {
  if (x.negative != y.negative) return x.negative ? std::strong_ordering::less : std::strong_ordering::greater;
  // Without leading zeros, a longer digit string is the larger magnitude; at equal length, byte
  // order matches numeric order.
  std::strong_ordering magnitude = x.digits.size() != y.digits.size() ? x.digits.size() <=> y.digits.size()
                                                                      : compare_bytes(x.digits, y.digits);
  // For negatives the order reverses: "-12" against "-3" has the greater magnitude, so the result
  // is less.
  return x.negative ? 0 <=> magnitude : magnitude;
}

}  // namespace

NormalizedNumeric normalize_numeric(std::string_view s) {
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s == "0") negative = false;
  return {negative, s};
}

std::strong_ordering compare_ids(std::string_view a, std::string_view b) {
  bool na = is_numeric(a), nb = is_numeric(b);
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  if (na) {
    std::strong_ordering by_value = compare_values(normalize_numeric(a), normalize_numeric(b));
    if (by_value != 0) return by_value;
  }
  return compare_bytes(a, b);
}

}  // namespace vorn::text
