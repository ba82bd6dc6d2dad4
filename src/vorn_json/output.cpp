#include "output.hpp"

#include <mutex>
#include <utility>

namespace vorn::json {

namespace {

constexpr std::size_t KEPT_MIN = std::size_t{1} << 20;   // smaller ones are cheap to make
constexpr std::size_t KEPT_MAX = std::size_t{64} << 20;

struct Kept {
  std::mutex mutex;
  std::string buffer;
};

// Never destroyed: results may be handed back during static destruction.
Kept& kept() {
  static Kept* instance = new Kept;
  return *instance;
}

}  // namespace

std::string output_buffer(std::size_t capacity) {
  std::string out;
  if (capacity >= KEPT_MIN) {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    if (k.buffer.capacity() >= capacity) out = std::exchange(k.buffer, std::string());
  }
  out.clear();
  out.reserve(capacity);
  return out;
}

void recycle_output_buffer(std::string&& used) {
  if (used.capacity() < KEPT_MIN || used.capacity() > KEPT_MAX) return;
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (used.capacity() > k.buffer.capacity()) k.buffer = std::move(used);
}

}  // namespace vorn::json
