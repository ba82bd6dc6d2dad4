/*
 * SHA-256 whose block compression is chosen at run time from a table of implementations. The
 * default is the last entry the CPU supports, unless VORN_SHA256_PATH names another available one.
 * Sha256 buffers bytes until a 64-byte block is full and hands each complete run of blocks to
 * compress, which calls whichever entry current() holds; finish adds the padding and the length.
 * The choice lives in one process-wide atomic pointer, set at its first use and changed later only
 * through use_sha256_path. wipe and wipe_secret clear state that may hold key material.
 */
#include "sha256.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vorn::events {

namespace detail {

alignas(64) const std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// Callers pass only n from 1 to 31; at 0 the left shift by 32 would be undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reads four bytes as one big-endian word, the byte order SHA-256 uses for message words.
std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

// The reference form: for each block, expand the 16 input words to 64, run 64 rounds on a working
// copy a..h, then add the copy back into state. count may be 0, which leaves state unchanged.
void compress_portable(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
  for (; count > 0; --count, blocks += Sha256::BLOCK) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
    // Each new word mixes four earlier ones, so w must be filled in index order.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                               ROUND_CONSTANTS[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The feed-forward: the block's result is added to the incoming state, not stored over it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

}  // namespace detail

namespace {

struct PathEntry {
  Sha256Path path;
  std::string_view name;
  detail::CompressBlocks compress;
  // Checked at run time, so an entry compiled into the build may still be skipped on a CPU that
  // lacks its instructions.
  bool (*available)();
};

bool always() { return true; }

// Fastest last: the default is the last available entry.
constexpr PathEntry PATHS[] = {
    {Sha256Path::portable, "portable", detail::compress_portable, always},
#if defined(__x86_64__)
    {Sha256Path::sha_ni, "sha-ni", detail::compress_sha_ni, detail::cpu_has_sha_ni},
#endif
#if defined(__aarch64__)
    {Sha256Path::armv8_sha2, "armv8-sha2", detail::compress_armv8, detail::cpu_has_armv8_sha2},
#endif
};

// Null when this build has no entry for path or the CPU cannot run it; callers treat null as not
// available.
const PathEntry* entry_of(Sha256Path path) {
  for (const PathEntry& entry : PATHS) {
    if (entry.path == path && entry.available()) return &entry;
  }
  return nullptr;
}

// Starts from portable, whose available() is always true, and keeps the last available entry, the
// fastest by the table's order.
const PathEntry* chosen_at_start() {
  const PathEntry* best = &PATHS[0];
  for (const PathEntry& entry : PATHS) {
    if (entry.available()) best = &entry;
  }
  // Tests force each path in a fresh process; a path this CPU lacks is
  // ignored, and sha256_path() tells which one runs.
  if (const char* forced = std::getenv("VORN_SHA256_PATH"); forced != nullptr) {
    // An unknown name, or a path with no runnable entry, leaves the default in place; no error is
    // raised.
    if (auto path = sha256_path_named(forced)) {
      if (const PathEntry* entry = entry_of(*path)) best = entry;
    }
  }
  return best;
}

// Relaxed is enough: every entry computes the same function, so a thread that
// sees a switch late still hashes correctly.
std::atomic<const PathEntry*>& current() {
  // A function-local static, so it is built once, thread-safely, on the first hash or path query;
  // the environment variable is read only then.
  static std::atomic<const PathEntry*> entry{chosen_at_start()};
  return entry;
}

void compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
  current().load(std::memory_order_relaxed)->compress(state, blocks, count);
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::string_view sha256_path_name(Sha256Path path) {
  switch (path) {
    case Sha256Path::portable: return "portable";
    case Sha256Path::sha_ni: return "sha-ni";
    case Sha256Path::armv8_sha2: return "armv8-sha2";
  }
  return "portable";
}

std::optional<Sha256Path> sha256_path_named(std::string_view name) {
  for (Sha256Path path : {Sha256Path::portable, Sha256Path::sha_ni, Sha256Path::armv8_sha2}) {
    if (sha256_path_name(path) == name) return path;
  }
  return std::nullopt;
}

std::vector<Sha256Path> sha256_paths_available() {
  std::vector<Sha256Path> out;
  for (const PathEntry& entry : PATHS) {
    if (entry.available()) out.push_back(entry.path);
  }
  return out;
}

Sha256Path sha256_path() { return current().load(std::memory_order_relaxed)->path; }

// Goes through current(), so the start-up choice (and its environment read) happens first and is
// then overwritten.
bool use_sha256_path(Sha256Path path) {
  const PathEntry* entry = entry_of(path);
  if (entry == nullptr) return false;
  current().store(entry, std::memory_order_relaxed);
  return true;
}

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      buffer_{} {}

// Between calls, buffered_ < BLOCK and buffer_ holds the bytes not yet compressed. Example: with
// 10 bytes buffered and 150 arriving, 54 fill the block and 96 remain. One whole block then goes
// straight through, and 32 bytes land in the buffer.
void Sha256::update(const void* bytes, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  // length_ counts every byte ever fed, for the length field that finish writes.
  length_ += length;
  if (buffered_ > 0) {
    const std::size_t take = std::min(length, BLOCK - buffered_);
    std::memcpy(buffer_ + buffered_, in, take);
    buffered_ += take;
    in += take;
    length -= take;
    // The bytes could not complete the block, so everything has been buffered.
    if (buffered_ < BLOCK) return;
    compress(state_, buffer_, 1);
    buffered_ = 0;
  }
  // Whole blocks straight from the caller's bytes, in one call, so the
  // hardware paths keep the state in registers across blocks.
  if (const std::size_t blocks = length / BLOCK; blocks > 0) {
    compress(state_, in, blocks);
    in += blocks * BLOCK;
    length -= blocks * BLOCK;
  }
  if (length > 0) {
    // buffered_ is 0 here, either from before the call or reset above, so the tail goes to the
    // start of buffer_.
    std::memcpy(buffer_, in, length);
    buffered_ = length;
  }
}

Digest Sha256::finish() {
  // Computed before the padding changes buffered_; length_ itself is left as it is.
  const std::uint64_t bits = length_ * 8;
  buffer_[buffered_++] = 0x80;
  // The 0x80 marker must be followed by the 8-byte length in the same block. With 55 bytes
  // buffered, the marker makes 56 and everything fits in one block. With 56 it makes 57, so this
  // block is zero-filled and compressed, and the length goes in a second block.
  if (buffered_ > BLOCK - 8) {
    std::memset(buffer_ + buffered_, 0, BLOCK - buffered_);
    compress(state_, buffer_, 1);
    buffered_ = 0;
  }
  std::memset(buffer_ + buffered_, 0, BLOCK - 8 - buffered_);
  // The bit count fills the last 8 bytes, most significant byte first.
  for (int i = 0; i < 8; ++i) buffer_[BLOCK - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  compress(state_, buffer_, 1);
  Digest out{};
  // Output words are big-endian, like the input words.
  for (int i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, state_[i]);
  return out;
}

// Also resets the counters, so the object then holds nothing derived from earlier input.
void Sha256::wipe() {
  wipe_secret(state_, sizeof state_);
  wipe_secret(buffer_, sizeof buffer_);
  buffered_ = 0;
  length_ = 0;
}

Digest sha256(std::string_view message) {
  Sha256 hash;
  hash.update(message);
  return hash.finish();
}

void wipe_secret(void* bytes, std::size_t length) {
  std::memset(bytes, 0, length);
  // The empty asm may read the bytes, so the stores above must happen.
  asm volatile("" : : "r"(bytes) : "memory");
}

}  // namespace vorn::events
