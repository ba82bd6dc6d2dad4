#pragma once
#include <cstddef>
#include <string>

namespace vorn::json {

// Texts of whole worlds run to tens of megabytes: a call's argument turned
// into UTF-8 and its result. A fresh buffer that large is mapped in page by
// page as it is written, call after call; instead the buffers of earlier
// calls, handed back once their text is no longer needed, are reused when
// big enough. At most two buffers of at most 64 MiB each are kept.

// An empty string with room for at least `capacity` bytes.
[[nodiscard]] std::string text_buffer(std::size_t capacity);

// Hands a buffer back once its text is no longer needed.
void recycle_text_buffer(std::string&& used);

}  // namespace vorn::json
