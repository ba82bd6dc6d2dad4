#pragma once
#include <new>

namespace vorn {

// Allocation failure is the one error that is not a value. With exceptions it
// is std::bad_alloc, which the binding turns into MemoryError; a build
// without them (WebAssembly) traps, as its allocator does on a full heap.
[[noreturn]] inline void out_of_memory() {
#if defined(__cpp_exceptions)
  throw std::bad_alloc();
#else
  __builtin_trap();
#endif
}

}  // namespace vorn
