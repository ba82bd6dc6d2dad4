#include "utf.hpp"

#include <cstdint>
#include <cstring>

#include "bytes.hpp"

namespace vorn::text {

namespace {

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the character starting at `i`; input is valid UTF-8.
char32_t decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return c;
  if (c < 0xE0) return (char32_t{c & 0x1Fu} << 6) | (b(1) & 0x3Fu);
  if (c < 0xF0) return (char32_t{c & 0x0Fu} << 12) | (char32_t{b(1) & 0x3Fu} << 6) | (b(2) & 0x3Fu);
  return (char32_t{c & 0x07u} << 18) | (char32_t{b(1) & 0x3Fu} << 12) | (char32_t{b(2) & 0x3Fu} << 6) |
         (b(3) & 0x3Fu);
}

// The first UTF-16 unit of a character: all that decides an order between
// two characters that differ.
inline std::uint32_t first_unit(char32_t cp) {
  return cp < 0x10000 ? cp : 0xD800 + ((cp - 0x10000) >> 10);
}

}  // namespace

std::optional<std::size_t> first_ill_formed_utf8(std::string_view bytes) {
  const char* begin = bytes.data();
  const char* end = begin + bytes.size();
  for (const char* p = begin; p < end;) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = utf8_sequence(p, end).length;
    if (length == 0) return static_cast<std::size_t>(p - begin);
    p += length;
  }
  return std::nullopt;
}

std::size_t utf16_length(std::string_view utf8) {
  // Every character contributes one unit per non-continuation byte, plus one
  // more for each four-byte lead. Counted in blocks with narrow accumulators
  // so the compiler vectorises the loop: a world's canonical text is
  // megabytes long and this runs over all of it.
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t n = utf8.size();
  std::size_t units = 0;
  while (n != 0) {
    std::size_t block = n < 4096 ? n : 4096;
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < block; ++i) {
      unsigned char c = p[i];
      count += static_cast<std::uint32_t>(static_cast<signed char>(c) >= -64) + static_cast<std::uint32_t>(c >= 0xF0);
    }
    units += count;
    p += block;
    n -= block;
  }
  return units;
}

std::strong_ordering compare_utf16(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() <=> b.size();
  // Both texts share every byte before i, so the differing characters start
  // at the same place.
  std::size_t start = i;
  while (start > 0 && is_continuation(static_cast<unsigned char>(a[start]))) --start;
  char32_t ca = decode_at(a, start);
  char32_t cb = decode_at(b, start);
  std::uint32_t ua = first_unit(ca), ub = first_unit(cb);
  if (ua != ub) return ua <=> ub;
  return ca <=> cb;  // same lead surrogate: code point order is unit order
}

}  // namespace vorn::text
