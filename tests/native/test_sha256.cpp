/*
 * Checks each SHA-256 implementation path (portable, sha_ni, armv8_sha2) against known digests and
 * against OpenSSL, and also tests HMAC, the naming of paths and constant_time_equal. The OnPath
 * fixture forces one path for the whole process in SetUp and puts the earlier path back in
 * TearDown, so each TEST_P body runs on that implementation alone. Paths that this build or CPU
 * cannot use are skipped with a reason. Digests are compared as raw byte strings. Random inputs
 * come from mt19937_64 generators with fixed seeds, so a failure repeats on every run.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vorn_events/hmac.hpp"
#include "vorn_events/sha256.hpp"

using namespace vorn;
using events::Sha256Path;

namespace {

// Reference digest from OpenSSL's one-shot EVP_Digest, returned as raw bytes so it compares
// directly with bytes() of our Digest.
std::string openssl_sha256(std::string_view message) {
  unsigned char out[32];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), out, &length, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(out), length);
}

// Reference HMAC-SHA256 from OpenSSL. The key length is cast to int because that parameter of HMAC
// takes an int.
std::string openssl_hmac(std::string_view key, std::string_view message) {
  unsigned char out[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &length);
  return std::string(reinterpret_cast<char*>(out), length);
}

// Copies the digest's bytes into a string so ASSERT_EQ can compare it with the OpenSSL output and
// print both on failure.
std::string bytes(const events::Digest& digest) { return std::string(digest.begin(), digest.end()); }

// Uses the low byte of each 64-bit draw. The same seed and lengths give the same messages on every
// run.
std::string random_bytes(std::mt19937_64& rng, std::size_t length) {
  std::string out(length, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// Lists every path whatever the build, so each gets its own test instance; paths that cannot run
// skip in SetUp.
const Sha256Path ALL_PATHS[] = {Sha256Path::portable, Sha256Path::sha_ni, Sha256Path::armv8_sha2};

// Picks the skip message. The one path native to the compile-time architecture can only be missing
// because the CPU lacks it, and any other path belongs to a different architecture. Portable
// counts as native where neither macro is defined.
const char* why_unavailable(Sha256Path path) {
#if defined(__x86_64__)
  const Sha256Path native = Sha256Path::sha_ni;
#elif defined(__aarch64__)
  const Sha256Path native = Sha256Path::armv8_sha2;
#else
  const Sha256Path native = Sha256Path::portable;
#endif
  return path == native ? "this CPU lacks the instructions" : "built for another architecture";
}

// Each case runs on one path, forced for the whole process and put back after.
class OnPath : public ::testing::TestWithParam<Sha256Path> {
 protected:
  void SetUp() override {
    // Saved before the switch is tried, because gtest still runs TearDown after GTEST_SKIP, and
    // TearDown restores this value.
    before_ = events::sha256_path();
    if (!events::use_sha256_path(GetParam())) {
      // The one allowed skip, reported with its reason.
      GTEST_SKIP() << events::sha256_path_name(GetParam()) << " not run: " << why_unavailable(GetParam());
    }
    // The switch must really take effect, or the cases below would silently test whichever path
    // was already in force.
    ASSERT_EQ(events::sha256_path(), GetParam());
  }
  // Restores the earlier path so later tests, including the non-parameterized ones, see the
  // process default.
  void TearDown() override { ASSERT_TRUE(events::use_sha256_path(before_)); }

 private:
  Sha256Path before_ = Sha256Path::portable;
};

// gtest parameter names may hold only letters, digits and underscores, so each '-' in a path name
// becomes '_'.
std::string path_label(const ::testing::TestParamInfo<Sha256Path>& info) {
  std::string name(events::sha256_path_name(info.param));
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

INSTANTIATE_TEST_SUITE_P(Sha256, OnPath, ::testing::ValuesIn(ALL_PATHS), path_label);

// Known vectors: the empty message, one block, messages whose padding spills into an extra block,
// and one million 'a' bytes.
TEST_P(OnPath, NistVectors) {
  struct Vector {
    std::string message;
    const char* digest;
  };
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    // Only the first 16 characters are printed, so the million-byte message does not flood the
    // failure output.
    EXPECT_EQ(events::to_hex(events::sha256(v.message)), v.digest) << v.message.substr(0, 16);
  }
}

// Every length across the first blocks, where padding crosses a block
// boundary (55, 56, 63, 64, 119, 120 ...), then longer random messages.
TEST_P(OnPath, EveryLengthAgainstOpenSsl) {
  // Lengths 0 to 300 reach past four 64-byte blocks, so every position of the 0x80 byte and the
  // length field within a block is covered.
  std::mt19937_64 rng(26);
  for (std::size_t length = 0; length <= 300; ++length) {
    const std::string message = random_bytes(rng, length);
    ASSERT_EQ(bytes(events::sha256(message)), openssl_sha256(message)) << "length " << length;
  }
  // Larger sizes on either side of multiples of 64, plus 65549 bytes, which is not a multiple of
  // the block size.
  for (std::size_t length : {511u, 512u, 1000u, 4096u, 4097u, 65536u + 13u}) {
    const std::string message = random_bytes(rng, length);
    ASSERT_EQ(bytes(events::sha256(message)), openssl_sha256(message)) << "length " << length;
  }
}

// Fed in pieces of every size, a message hashes as it does in one call:
// the buffered and the whole-block parts of update must join up.
TEST_P(OnPath, PiecesJoinUp) {
  std::mt19937_64 rng(7);
  const std::string message = random_bytes(rng, 700);
  const std::string expected = openssl_sha256(message);
  // Piece sizes from 1 up to just over two 64-byte blocks. substr clips the last piece, so the
  // tail of each split is also tested.
  for (std::size_t piece = 1; piece <= 130; ++piece) {
    events::Sha256 hash;
    for (std::size_t at = 0; at < message.size(); at += piece) hash.update(std::string_view(message).substr(at, piece));
    ASSERT_EQ(bytes(hash.finish()), expected) << "pieces of " << piece;
  }
}

// Keys on both sides of the block size (a longer key is hashed first).
TEST_P(OnPath, HmacAgainstOpenSsl) {
  std::mt19937_64 rng(11);
  // Key lengths on both sides of 32, the digest size, and of 64, the block size. A length of 0
  // checks an empty key.
  for (std::size_t key_length : {0u, 1u, 31u, 32u, 63u, 64u, 65u, 100u, 200u}) {
    const std::string key = random_bytes(rng, key_length);
    const events::HmacKey prepared(key);
    // Message lengths 0, 7, ... 196 for each key; a fresh key is drawn for each key length.
    for (std::size_t length = 0; length <= 200; length += 7) {
      const std::string message = random_bytes(rng, length);
      ASSERT_EQ(bytes(prepared.digest(message)), openssl_hmac(key, message))
          << "key " << key_length << ", message " << length;
    }
  }
}

// One prepared key signs many messages: each must start from the key's
// state, never from what the previous message left.
TEST_P(OnPath, PreparedKeyIsReusable) {
  const events::HmacKey key("server key");
  const std::string first = bytes(key.digest("one"));
  EXPECT_EQ(bytes(key.digest("two")), openssl_hmac("server key", "two"));
  // Hashing "one" again after "two" must repeat the first result, which shows the prepared key's
  // state was not consumed.
  EXPECT_EQ(bytes(key.digest("one")), first);
}

TEST(Sha256Paths, PortableIsAlwaysAvailableAndFirst) {
  // The list holds only the paths usable here, but portable must always be present and come first.
  const std::vector<Sha256Path> paths = events::sha256_paths_available();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), Sha256Path::portable);
}

TEST(Sha256Paths, NamesRoundTrip) {
  for (Sha256Path path : ALL_PATHS) {
    EXPECT_EQ(events::sha256_path_named(events::sha256_path_name(path)), path);
  }
  // The enum spelling "sha_ni" is not accepted as a name, and neither is the empty string.
  EXPECT_EQ(events::sha256_path_named("sha_ni"), std::nullopt);
  EXPECT_EQ(events::sha256_path_named(""), std::nullopt);
}

TEST(ConstantTimeEqual, ComparesEveryByte) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Cases cover a difference in the last byte, a difference in the first byte, unequal lengths,
  // and an embedded NUL, which a C-string comparison would stop at.
  const Case cases[] = {
      {"", "", true},          {"abc", "abc", true},  {"abc", "abd", false},
      {"abc", "xbc", false},   {"abc", "ab", false},  {std::string_view("a\0c", 3), std::string_view("a\0d", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(events::constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
