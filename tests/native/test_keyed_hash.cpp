#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "vorn_text/keyed_hash.hpp"

using namespace vorn;

namespace {

// The reference vectors: key 00 01 .. 0f, message 00 01 .. (length - 1).
TEST(SipHash, ReferenceVectors) {
  struct Vector {
    std::size_t length;
    std::uint64_t hash;
  };
  const Vector vectors[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL}, {4, 0xcf2794e0277187b7ULL}, {5, 0x18765564cd99a68dULL},
      {6, 0xcbc9466e58fee3ceULL}, {7, 0xab0200f58b01d137ULL}, {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  const text::HashSecret key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string message;
  for (int i = 0; i < 64; ++i) message.push_back(static_cast<char>(i));
  for (const Vector& v : vectors) {
    EXPECT_EQ(text::siphash(key, std::string_view(message).substr(0, v.length)), v.hash) << v.length;
  }
}

TEST(SipHash, ProcessSecretIsDrawnOnce) {
  const text::HashSecret& a = text::process_secret();
  const text::HashSecret& b = text::process_secret();
  EXPECT_EQ(&a, &b);
  EXPECT_FALSE(a.k0 == 0 && a.k1 == 0);
  EXPECT_EQ(text::TextHash{}("p1"), text::siphash(a, "p1"));
}

// The longest run of probes when `keys` go, in order, into an
// open-addressing table of `slots` (a power of two) probed linearly, as the
// large-object index does.
std::size_t longest_probe(const std::vector<std::string>& keys, std::size_t slots,
                          const std::function<std::uint64_t(std::string_view)>& hash) {
  std::vector<bool> used(slots, false);
  std::size_t longest = 0;
  for (const std::string& key : keys) {
    std::size_t s = hash(key) & (slots - 1);
    std::size_t probes = 1;
    while (used[s]) {
      s = (s + 1) & (slots - 1);
      ++probes;
    }
    used[s] = true;
    longest = std::max(longest, probes);
  }
  return longest;
}

// Ids a player could choose against the unkeyed hash: all land in one slot
// of a table of 8192, so each insert walks past every one before it. Under
// the keyed hash (here with a fixed secret, as an attacker who crafted keys
// without knowing it) they spread like any other ids.
TEST(SipHash, CraftedCollisionsStayBounded) {
  constexpr std::size_t slots = 8192;  // room for 4096 ids at most half full
  constexpr std::size_t wanted = 1000;
  const std::hash<std::string_view> unkeyed;
  std::vector<std::string> crafted;
  char buffer[32];
  std::uint64_t target = unkeyed("p0") & (slots - 1);
  for (unsigned long i = 0; crafted.size() < wanted; ++i) {
    int n = std::snprintf(buffer, sizeof buffer, "p%lu", i);
    std::string_view id(buffer, static_cast<std::size_t>(n));
    if ((unkeyed(id) & (slots - 1)) == target) crafted.emplace_back(id);
  }
  EXPECT_EQ(longest_probe(crafted, slots, unkeyed), wanted);

  const text::HashSecret fixed{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  auto keyed = [&](std::string_view key) { return text::siphash(fixed, key); };
  EXPECT_LE(longest_probe(crafted, slots, keyed), 16u);
  auto process = [](std::string_view key) { return text::TextHash{}(key); };
  EXPECT_LE(longest_probe(crafted, slots, process), 32u);
}

}  // namespace
