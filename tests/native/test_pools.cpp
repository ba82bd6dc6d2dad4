#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorn_json/arena.hpp"
#include "vorn_json/buffers.hpp"

namespace vorn::json {
namespace {

// The pools are process-wide: a server calls the engine from several threads, and
// whatever one call drops (arena blocks, large text buffers) the next call on any
// thread may take. Each thread marks every byte it is handed and checks the marks
// before handing the memory back, so memory held by two threads at once shows up
// as another thread's mark (and ThreadSanitizer, in `make tsan-test`, sees the
// accesses themselves).

constexpr int THREADS = 4;

template <class Work>
void on_threads(Work work) {
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) threads.emplace_back(work, static_cast<unsigned char>('A' + t));
  for (std::thread& thread : threads) thread.join();
}

// memcmp, not a byte loop: the sanitizers check a whole range at once there.
bool all_marked(const unsigned char* p, std::size_t size, unsigned char mark) {
  constexpr std::size_t CHUNK = 64 * 1024;
  static thread_local unsigned char pattern[CHUNK];
  std::memset(pattern, mark, CHUNK);
  for (std::size_t done = 0; done < size; done += CHUNK) {
    if (std::memcmp(p + done, pattern, std::min(CHUNK, size - done)) != 0) return false;
  }
  return true;
}

TEST(SharedPools, ArenasOnSeveralThreadsNeverHoldTheSameBlock) {
  std::atomic<int> overwritten{0};
  on_threads([&](unsigned char mark) {
    for (int round = 0; round < 100; ++round) {
      Arena arena;
      std::vector<std::pair<unsigned char*, std::size_t>> pieces;
      // Past the first block's 64 KiB, so blocks of several sizes go to and come from
      // the pool; every fiftieth round asks for more than the pool keeps.
      std::vector<std::size_t> sizes = {100, 70'000, 3'000, 200'000 + 8 * static_cast<std::size_t>(round), 10};
      if (round % 50 == 0) sizes.push_back(std::size_t{20} << 20);
      for (std::size_t size : sizes) {
        auto* p = static_cast<unsigned char*>(arena.allocate(size));
        std::memset(p, mark, size);
        pieces.emplace_back(p, size);
      }
      std::this_thread::yield();
      for (auto [p, size] : pieces) {
        if (!all_marked(p, size, mark)) ++overwritten;
      }
    }
  });
  EXPECT_EQ(overwritten.load(), 0);
}

TEST(SharedPools, TextBuffersOnSeveralThreadsAreHandedToOneAtATime) {
  std::atomic<int> overwritten{0};
  std::atomic<int> too_small{0};
  on_threads([&](unsigned char mark) {
    for (int round = 0; round < 100; ++round) {
      // From 1 MiB (the smallest kept) up, in sizes that differ per thread and round.
      std::size_t size = (std::size_t{1} << 20) + static_cast<std::size_t>((mark * 7919 + round * 104'729) % 2'000'000);
      std::string buffer = text_buffer(size);
      if (buffer.capacity() < size || !buffer.empty()) ++too_small;
      buffer.assign(size, static_cast<char>(mark));
      std::this_thread::yield();
      if (!all_marked(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(), mark)) ++overwritten;
      recycle_text_buffer(std::move(buffer));
    }
  });
  EXPECT_EQ(overwritten.load(), 0);
  EXPECT_EQ(too_small.load(), 0);
}

// One thread: a dropped arena's block is the next arena's, where freed memory is kept.
TEST(SharedPools, ADroppedArenaBlockIsTakenByTheNextArena) {
  constexpr std::size_t SIZE = 3 << 20;  // a block of its own, larger than any other test keeps around
  void* first = nullptr;
  {
    Arena arena;
    first = arena.allocate(SIZE);
  }
  Arena arena;
  void* second = arena.allocate(SIZE);
  EXPECT_EQ(first == second, KEEP_FREED_MEMORY);
}

TEST(SharedPools, ARecycledTextBufferIsHandedOutAgain) {
  constexpr std::size_t SIZE = 5 << 20;
  std::string buffer = text_buffer(SIZE);
  buffer.assign(SIZE, 'x');
  const char* first = buffer.data();
  recycle_text_buffer(std::move(buffer));
  std::string again = text_buffer(SIZE);
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), SIZE);
  EXPECT_EQ(again.data() == first, KEEP_FREED_MEMORY);
}

}  // namespace
}  // namespace vorn::json
