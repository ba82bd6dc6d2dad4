#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::text {

// The 128-bit key of a keyed hash.
struct HashSecret {
  std::uint64_t k0;
  std::uint64_t k1;
};

// SipHash-2-4 of `bytes` under `secret`.
[[nodiscard]] std::uint64_t siphash(const HashSecret& secret, std::string_view bytes);

// A secret drawn once per process from the system's random source. Hash
// tables keyed by outside text (ids, tags, action ids) hash with it, so no
// one can choose keys that collide: a table's worst case then stays out of
// reach of its input. Nothing the engine outputs may depend on it.
[[nodiscard]] const HashSecret& process_secret();

// The hasher of every table keyed by outside text.
struct TextHash {
  std::size_t operator()(std::string_view text) const { return static_cast<std::size_t>(siphash(process_secret(), text)); }
};

}  // namespace vorn::text
