/*
 * Implements HMAC-SHA-256 by computing the key's padded inner and outer hash states once, in
 * HmacKey. Each Mac starts from a copy of the inner state, and finish() hashes the inner digest
 * under a copy of the outer state. Key bytes and pad blocks are wiped after use, and both states
 * are wiped on destruction. append_field and update_field write a text as its UTF-16 length, a
 * colon, then its bytes. constant_time_equal compares signature texts.
 */
#include "hmac.hpp"

#include <algorithm>
#include <charconv>

#include "vorn_text/utf.hpp"

namespace vorn::events {

namespace {

constexpr std::size_t BLOCK = Sha256::BLOCK;

// The state left after hashing the padded key block is where every message under this key
// continues.
Sha256 padded_state(const std::uint8_t* key_block, std::uint8_t pad) {
  std::uint8_t block[BLOCK];
  for (std::size_t i = 0; i < BLOCK; ++i) block[i] = static_cast<std::uint8_t>(key_block[i] ^ pad);
  Sha256 hash;
  hash.update(block, BLOCK);
  wipe_secret(block, BLOCK);
  return hash;
}

}  // namespace

HmacKey::HmacKey(std::string_view key) {
  std::uint8_t key_block[BLOCK] = {};
  // A key longer than a block is hashed first. A shorter key is zero-padded, because key_block
  // starts zeroed.
  if (key.size() > BLOCK) {
    Digest hashed = sha256(key);
    std::copy(hashed.begin(), hashed.end(), key_block);
    wipe_secret(hashed.data(), hashed.size());
  } else {
    for (std::size_t i = 0; i < key.size(); ++i) key_block[i] = static_cast<std::uint8_t>(key[i]);
  }
  inner_ = padded_state(key_block, 0x36);
  outer_ = padded_state(key_block, 0x5C);
  wipe_secret(key_block, BLOCK);
}

HmacKey::~HmacKey() {
  inner_.wipe();
  outer_.wipe();
}

// Copies the inner state, so the key's own state stays reusable for the next Mac.
HmacKey::Mac::Mac(const HmacKey& key) : key_(key), hash_(key.inner_) {}

void HmacKey::Mac::update(std::string_view bytes) { hash_.update(bytes); }

void HmacKey::Mac::update_field(std::string_view text) { update_field(text, text::utf16_length(text)); }

void HmacKey::Mac::update_field(std::string_view text, std::size_t utf16_length) {
  char prefix[24];
  // to_chars gets one byte less than the buffer, which keeps the last byte free for the colon.
  auto r = std::to_chars(prefix, prefix + sizeof prefix - 1, utf16_length);
  *r.ptr++ = ':';
  update(std::string_view(prefix, static_cast<std::size_t>(r.ptr - prefix)));
  update(text);
}

Digest HmacKey::Mac::finish() {
  Digest inner = hash_.finish();
  // hash_ is reused for the outer pass, restarted from the key's outer state.
  hash_ = key_.outer_;
  hash_.update(inner.data(), inner.size());
  return hash_.finish();
}

Digest HmacKey::digest(std::string_view message) const {
  Mac mac(*this);
  mac.update(message);
  return mac.finish();
}

std::string to_hex(const Digest& digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The high nibble comes first, in lowercase digits. Example: byte 0xA5 gives 'a5'.
    out[2 * i] = HEX[digest[i] >> 4];
    out[2 * i + 1] = HEX[digest[i] & 0xF];
  }
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return to_hex(HmacKey(key).digest(message));
}

void append_field(std::string& out, std::string_view text) {
  char prefix[24];
  // The length counts UTF-16 units, not bytes. Example: 'é' gives '1:' followed by its two bytes.
  auto r = std::to_chars(prefix, prefix + sizeof prefix, text::utf16_length(text));
  out.append(prefix, r.ptr);
  out.push_back(':');
  out.append(text);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Texts of different lengths return false at once, so only the length is revealed by timing.
  if (a.size() != b.size()) return false;
  // Every byte is read whatever the earlier ones were; volatile keeps the
  // compiler from turning the loop into a compare that stops early.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<std::uint8_t>(difference | (static_cast<std::uint8_t>(a[i]) ^ static_cast<std::uint8_t>(b[i])));
  }
  return difference == 0;
}

}  // namespace vorn::events
