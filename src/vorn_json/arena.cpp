#include "arena.hpp"

#include <cstdint>
#include <new>
#include <utility>

namespace vorn::json {

Arena::Arena(Arena&& other) noexcept
    : head_(std::exchange(other.head_, nullptr)),
      cursor_(std::exchange(other.cursor_, nullptr)),
      end_(std::exchange(other.end_, nullptr)),
      next_block_size_(other.next_block_size_) {}

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    release();
    head_ = std::exchange(other.head_, nullptr);
    cursor_ = std::exchange(other.cursor_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    next_block_size_ = other.next_block_size_;
  }
  return *this;
}

Arena::~Arena() { release(); }

void Arena::release() noexcept {
  while (head_ != nullptr) {
    Block* next = head_->next;
    ::operator delete(head_);
    head_ = next;
  }
  cursor_ = end_ = nullptr;
}

void* Arena::allocate(std::size_t size, std::size_t align) {
  auto p = reinterpret_cast<std::uintptr_t>(cursor_);
  std::uintptr_t aligned = (p + align - 1) & ~(std::uintptr_t{align} - 1);
  if (cursor_ != nullptr && aligned + size <= reinterpret_cast<std::uintptr_t>(end_)) {
    cursor_ = reinterpret_cast<char*>(aligned + size);
    return reinterpret_cast<void*>(aligned);
  }
  return allocate_slow(size, align);
}

void* Arena::allocate_slow(std::size_t size, std::size_t align) {
  // Blocks grow geometrically (capped) so a large document needs few of them,
  // while a small call touches only one small block.
  std::size_t payload = next_block_size_;
  if (next_block_size_ < (std::size_t{8} << 20)) next_block_size_ *= 2;
  if (payload < size + align) payload = size + align;
  if (payload > SIZE_MAX - sizeof(Block) - alignof(std::max_align_t)) throw std::bad_alloc();
  std::size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  auto* block = static_cast<Block*>(::operator new(header + payload));
  block->next = head_;
  block->size = payload;
  head_ = block;
  cursor_ = reinterpret_cast<char*>(block) + header;
  end_ = cursor_ + payload;
  return allocate(size, align);
}

}  // namespace vorn::json
