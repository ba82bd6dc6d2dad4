#include "keyed_hash.hpp"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>
#if !defined(__wasi__)
#include <fcntl.h>
#include <sys/syscall.h>
#endif

namespace vorn::text {

namespace {

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// The system call rather than glibc's getrandom(), which is newer (2.25) than
// the oldest glibc the wheels support; kernels older than 3.17 lack the call,
// and there /dev/urandom serves.
ssize_t kernel_random(unsigned char* out, std::size_t length) {
#if defined(__wasi__)
  // The host's random source (crypto.getRandomValues in a browser), whole or
  // not at all.
  return getentropy(out, length) == 0 ? static_cast<ssize_t>(length) : -1;
#else
#ifdef SYS_getrandom
  const long got = syscall(SYS_getrandom, out, length, 0);
  if (got >= 0 || errno != ENOSYS) return static_cast<ssize_t>(got);
#endif
  static const int urandom = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (urandom < 0) return -1;
  return read(urandom, out, length);
#endif
}

HashSecret draw_secret() {
  HashSecret secret{};
  auto* out = reinterpret_cast<unsigned char*>(&secret);
  std::size_t filled = 0;
  while (filled < sizeof secret) {
    ssize_t got = kernel_random(out + filled, sizeof secret - filled);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      // Without a secret every table would be open to chosen collisions;
      // no engine call is worth running that way.
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  return secret;
}

}  // namespace

std::uint64_t siphash(const HashSecret& secret, std::string_view bytes) {
  State s{secret.k0 ^ 0x736f6d6570736575ULL, secret.k1 ^ 0x646f72616e646f6dULL, secret.k0 ^ 0x6c7967656e657261ULL,
          secret.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  const unsigned char* end = p + (n & ~std::size_t{7});
  for (; p != end; p += 8) s.absorb(load_le64(p));
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = 0; i < (n & 7); ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const HashSecret& process_secret() {
  static const HashSecret secret = draw_secret();
  return secret;
}

}  // namespace vorn::text
