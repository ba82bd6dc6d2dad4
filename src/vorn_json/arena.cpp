#include "arena.hpp"

#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "vorn_base/out_of_memory.hpp"
#include "vorn_base/mutex.hpp"

namespace vorn::json {

namespace {

// Freed blocks are kept, up to a bound, for the next document: a server that
// parses its world call after call then reuses memory already mapped in,
// instead of faulting in (and zeroing) tens of megabytes on every call.
constexpr std::size_t RETAINED_BYTES = KEEP_FREED_MEMORY ? std::size_t{64} << 20 : 0;

struct FreeBlock {
  FreeBlock* next;
  std::size_t size;  // the whole allocation
};

class BlockPool {
 public:
  // A kept block of at least `size` bytes (the smallest such), or null.
  void* take(std::size_t size, std::size_t& got) {
    std::lock_guard lock(mutex_);
    FreeBlock** best = nullptr;
    for (FreeBlock** link = &head_; *link != nullptr; link = &(*link)->next) {
      if ((*link)->size >= size && (best == nullptr || (*link)->size < (*best)->size)) best = link;
    }
    if (best == nullptr) return nullptr;
    FreeBlock* block = *best;
    *best = block->next;
    kept_ -= block->size;
    got = block->size;
    return block;
  }

  void release_all() noexcept {
    FreeBlock* head = nullptr;
    {
      std::lock_guard lock(mutex_);
      head = std::exchange(head_, nullptr);
      kept_ = 0;
    }
    while (head != nullptr) ::operator delete(std::exchange(head, head->next));
  }

  // Keeps the block when the bound allows, else frees it.
  void give(void* memory, std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      if (kept_ + size <= RETAINED_BYTES) {
        auto* block = static_cast<FreeBlock*>(memory);
        block->next = head_;
        block->size = size;
        head_ = block;
        kept_ += size;
        return;
      }
    }
    ::operator delete(memory);
  }

 private:
  Mutex mutex_;
  FreeBlock* head_ = nullptr;
  std::size_t kept_ = 0;
};

// Never destroyed: arenas may outlive static destruction.
BlockPool& pool() {
  static BlockPool* instance = new BlockPool;
  return *instance;
}

// A block's bookkeeping, rounded up so the payload after it is aligned.
constexpr std::size_t HEADER = (sizeof(FreeBlock) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

}  // namespace

void release_kept_blocks() noexcept { pool().release_all(); }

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

std::size_t Arena::bytes_used() const {
  std::size_t total = 0;
  for (const Block* block = head_; block != nullptr; block = block->next) total += block->size;
  return total - static_cast<std::size_t>(end_ - cursor_);
}

void Arena::release() noexcept {
  while (head_ != nullptr) {
    Block* next = head_->next;
    pool().give(head_, head_->size);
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
  if (payload > SIZE_MAX - HEADER) out_of_memory();
  std::size_t total = HEADER + payload;
  void* memory = pool().take(total, total);
  if (memory == nullptr) memory = ::operator new(total);
  auto* block = static_cast<Block*>(memory);
  block->next = head_;
  block->size = total;
  head_ = block;
  cursor_ = static_cast<char*>(memory) + HEADER;
  end_ = static_cast<char*>(memory) + total;
  return allocate(size, align);
}

}  // namespace vorn::json
