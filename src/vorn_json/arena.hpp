#pragma once
#include <cstddef>
#include <cstring>
#include <string_view>

namespace vorn::json {

// Memory freed by one call is kept for the next ones (arena blocks, large
// text buffers), except under AddressSanitizer, which must see every use of
// memory after its release.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool KEEP_FREED_MEMORY = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool KEEP_FREED_MEMORY = false;
#else
inline constexpr bool KEEP_FREED_MEMORY = true;
#endif
#else
inline constexpr bool KEEP_FREED_MEMORY = true;
#endif

// Frees the blocks kept for reuse: for a server handing memory back after a
// peak, and for tests that must see every allocation reach the system.
void release_kept_blocks() noexcept;

// Bump allocator owning every string and container of one document. A call
// parses, works and serialises within one arena, then drops it whole, so
// values never pay for individual allocation or release.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;
  ~Arena();

  void* allocate(std::size_t size, std::size_t align = alignof(std::max_align_t));

  template <class T>
  T* allocate_array(std::size_t count) {
    return static_cast<T*>(allocate(count * sizeof(T), alignof(T)));
  }

  // Bytes taken from the system for this arena's blocks, less the room not
  // yet handed out in the current one.
  [[nodiscard]] std::size_t bytes_used() const;

  std::string_view copy(std::string_view text) {
    if (text.empty()) return {};
    char* p = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }

 private:
  struct Block {
    Block* next;
    std::size_t size;
  };
  void release() noexcept;
  void* allocate_slow(std::size_t size, std::size_t align);

  Block* head_ = nullptr;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_block_size_ = 64 * 1024;
};

}  // namespace vorn::json
