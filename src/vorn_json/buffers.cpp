#include "buffers.hpp"

#include "arena.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "vorn_base/mutex.hpp"

namespace vorn::json {

namespace {

constexpr std::size_t KEPT_MIN = std::size_t{1} << 20;  // smaller ones are cheap to make
constexpr std::size_t KEPT_MAX = KEEP_FREED_MEMORY ? std::size_t{64} << 20 : 0;

struct Kept {
  Mutex mutex;
  std::array<std::string, 2> buffers;
};

// Never destroyed: buffers may be handed back during static destruction.
Kept& kept() {
  static Kept* instance = new Kept;
  return *instance;
}

}  // namespace

std::string text_buffer(std::size_t capacity) {
  std::string out;
  if (capacity >= KEPT_MIN) {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    std::string* best = nullptr;
    for (std::string& b : k.buffers) {
      if (b.capacity() >= capacity && (best == nullptr || b.capacity() < best->capacity())) best = &b;
    }
    if (best != nullptr) out = std::exchange(*best, std::string());
  }
  out.clear();
  out.reserve(capacity);
  return out;
}

void recycle_text_buffer(std::string&& used) {
  if (used.capacity() < KEPT_MIN || used.capacity() > KEPT_MAX) return;
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  // Replace the smallest kept buffer when this one is larger.
  std::string* smallest = &k.buffers[0];
  for (std::string& b : k.buffers) {
    if (b.capacity() < smallest->capacity()) smallest = &b;
  }
  if (used.capacity() > smallest->capacity()) *smallest = std::move(used);
}

}  // namespace vorn::json
