#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn::events {

using Digest = std::array<std::uint8_t, 32>;

// The code that compresses blocks. Every path gives the same digests; the
// hardware ones are chosen at run time, so one build serves every CPU.
enum class Sha256Path : std::uint8_t { portable, sha_ni, armv8_sha2 };

// "portable", "sha-ni", "armv8-sha2": the names VORN_SHA256_PATH takes.
[[nodiscard]] std::string_view sha256_path_name(Sha256Path path);
[[nodiscard]] std::optional<Sha256Path> sha256_path_named(std::string_view name);

// The paths this build has and this CPU runs, portable first.
[[nodiscard]] std::vector<Sha256Path> sha256_paths_available();
// The path in use: the fastest available one, or the one VORN_SHA256_PATH
// names (read once, at the first hash), when it is available.
[[nodiscard]] Sha256Path sha256_path();
// Switches every later hash to `path` (tests compare the paths in one
// process); false, and nothing changes, when the path is not available.
bool use_sha256_path(Sha256Path path);

// SHA-256 fed in pieces. A plain value: copying it forks the hash, which is
// how a prepared HMAC key starts each message without redoing its first block.
class Sha256 {
 public:
  static constexpr std::size_t BLOCK = 64;

  Sha256();
  void update(const void* bytes, std::size_t length);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  [[nodiscard]] Digest finish();
  // Overwrites the state, which may be derived from a key.
  void wipe();

 private:
  std::uint32_t state_[8];
  std::uint8_t buffer_[BLOCK];
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

// Plain SHA-256 of one message.
[[nodiscard]] Digest sha256(std::string_view message);

// Overwrites secret bytes in a way the compiler cannot drop as a dead store.
void wipe_secret(void* bytes, std::size_t length);

namespace detail {
using CompressBlocks = void (*)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);
void compress_portable(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);
// Defined only where the build targets that architecture.
void compress_sha_ni(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);
bool cpu_has_sha_ni();
void compress_armv8(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);
bool cpu_has_armv8_sha2();
extern const std::uint32_t ROUND_CONSTANTS[64];
}  // namespace detail

}  // namespace vorn::events
