#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sha256.hpp"

namespace vorn::events {

// An HMAC-SHA-256 key with its inner and outer states prepared once, so a
// call that signs or checks many messages pays the key schedule once.
class HmacKey {
 public:
  explicit HmacKey(std::string_view key);
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;
  ~HmacKey();

  // One message, fed in pieces.
  class Mac {
   public:
    explicit Mac(const HmacKey& key);
    Mac(const Mac&) = delete;
    Mac& operator=(const Mac&) = delete;
    ~Mac() { hash_.wipe(); }
    void update(std::string_view bytes);
    // Appends field(text): its UTF-16 length, ':', then its bytes.
    void update_field(std::string_view text);
    // The same when the caller already knows the text's UTF-16 length.
    void update_field(std::string_view text, std::size_t utf16_length);
    [[nodiscard]] Digest finish();

   private:
    const HmacKey& key_;
    Sha256 hash_;
  };

  [[nodiscard]] Digest digest(std::string_view message) const;

 private:
  // The hashes after the key's padded block: each message starts from a copy.
  Sha256 inner_;
  Sha256 outer_;
};

[[nodiscard]] std::string to_hex(const Digest& digest);
[[nodiscard]] std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// The framing of every signed or hashed message: UTF-16 length, ':', text.
void append_field(std::string& out, std::string_view text);

// Equal-length comparison whose time does not depend on where texts differ.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vorn::events
