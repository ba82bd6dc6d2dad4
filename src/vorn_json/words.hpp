#pragma once
#include <cstdint>
#include <cstring>

namespace vorn::json {

// Unaligned loads of a few bytes of text as one machine word, for the
// word-at-a-time handling of short keys and strings.
inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint32_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace vorn::json
