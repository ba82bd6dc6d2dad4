#pragma once
#include <cstddef>
#include <string>

namespace vorn::json {

// Result texts of whole worlds run to tens of megabytes. A fresh buffer that
// large is mapped in page by page as it is written, call after call; instead
// the buffer of the last large result, handed back once its text has been
// taken, is reused when it is big enough. At most one buffer of at most
// 64 MiB is kept.

// An empty string with room for at least `capacity` bytes.
[[nodiscard]] std::string output_buffer(std::size_t capacity);

// Hands a result's buffer back once its text is no longer needed.
void recycle_output_buffer(std::string&& used);

}  // namespace vorn::json
