#pragma once
// The memory pools that threads share take a lock. A build without threads
// (WebAssembly, wasm32-wasi) has no std::mutex and needs none: it runs one
// thread.
#include <mutex>

namespace vorn {

#if defined(__wasm__) && !defined(_REENTRANT)
class PoolMutex {
 public:
  void lock() {}
  void unlock() {}
};
#else
using PoolMutex = std::mutex;
#endif

}  // namespace vorn
