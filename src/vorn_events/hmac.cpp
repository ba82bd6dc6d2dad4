#include "hmac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <new>

#include "vorn_text/utf.hpp"

namespace vorn::events {

namespace {

constexpr std::size_t BLOCK = 64;

// Fetched once: an implicit fetch on every digest init costs more than
// hashing a short record.
const EVP_MD* sha256_method() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

EVP_MD_CTX* new_ctx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  return ctx;
}

void check(int ok) {
  if (ok != 1) throw std::bad_alloc();  // only allocation can fail here
}

EVP_MD_CTX* padded_state(const std::uint8_t* key_block, std::uint8_t pad) {
  std::uint8_t block[BLOCK];
  for (std::size_t i = 0; i < BLOCK; ++i) block[i] = static_cast<std::uint8_t>(key_block[i] ^ pad);
  EVP_MD_CTX* ctx = new_ctx();
  if (EVP_DigestInit_ex(ctx, sha256_method(), nullptr) != 1 || EVP_DigestUpdate(ctx, block, BLOCK) != 1) {
    EVP_MD_CTX_free(ctx);
    OPENSSL_cleanse(block, BLOCK);
    throw std::bad_alloc();
  }
  OPENSSL_cleanse(block, BLOCK);
  return ctx;
}

}  // namespace

HmacKey::HmacKey(std::string_view key) {
  std::uint8_t key_block[BLOCK] = {};
  if (key.size() > BLOCK) {
    unsigned int len = 0;
    check(EVP_Digest(key.data(), key.size(), key_block, &len, sha256_method(), nullptr));
  } else {
    for (std::size_t i = 0; i < key.size(); ++i) key_block[i] = static_cast<std::uint8_t>(key[i]);
  }
  inner_ = padded_state(key_block, 0x36);
  try {
    outer_ = padded_state(key_block, 0x5C);
  } catch (...) {
    EVP_MD_CTX_free(inner_);
    OPENSSL_cleanse(key_block, BLOCK);
    throw;
  }
  OPENSSL_cleanse(key_block, BLOCK);
}

HmacKey::~HmacKey() {
  EVP_MD_CTX_free(inner_);
  EVP_MD_CTX_free(outer_);
}

HmacKey::Mac::Mac(const HmacKey& key) : key_(key), ctx_(new_ctx()) {
  if (EVP_MD_CTX_copy_ex(ctx_, key.inner_) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

HmacKey::Mac::~Mac() { EVP_MD_CTX_free(ctx_); }

void HmacKey::Mac::update(std::string_view bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()));
}

void HmacKey::Mac::update_field(std::string_view text) { update_field(text, text::utf16_length(text)); }

void HmacKey::Mac::update_field(std::string_view text, std::size_t utf16_length) {
  char prefix[24];
  auto r = std::to_chars(prefix, prefix + sizeof prefix - 1, utf16_length);
  *r.ptr++ = ':';
  update(std::string_view(prefix, static_cast<std::size_t>(r.ptr - prefix)));
  update(text);
}

Digest HmacKey::Mac::finish() {
  Digest inner{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_, inner.data(), &len));
  check(EVP_MD_CTX_copy_ex(ctx_, key_.outer_));
  check(EVP_DigestUpdate(ctx_, inner.data(), inner.size()));
  Digest out{};
  check(EVP_DigestFinal_ex(ctx_, out.data(), &len));
  return out;
}

Digest HmacKey::digest(std::string_view message) const {
  Mac mac(*this);
  mac.update(message);
  return mac.finish();
}

Digest sha256(std::string_view message) {
  Digest out{};
  unsigned int len = 0;
  check(EVP_Digest(message.data(), message.size(), out.data(), &len, sha256_method(), nullptr));
  return out;
}

std::string to_hex(const Digest& digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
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
  auto r = std::to_chars(prefix, prefix + sizeof prefix, text::utf16_length(text));
  out.append(prefix, r.ptr);
  out.push_back(':');
  out.append(text);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vorn::events
