#pragma once
// What threads share (the memory pools, a resident world) takes a lock. A
// build without threads (WebAssembly, wasm32-wasi) has no std::mutex and
// needs none: it runs one thread.
#include <mutex>

namespace vorn {

#if defined(__wasm__) && !defined(_REENTRANT)
class Mutex {
 public:
  void lock() {}
  void unlock() {}
};
#else
using Mutex = std::mutex;
#endif

}  // namespace vorn
