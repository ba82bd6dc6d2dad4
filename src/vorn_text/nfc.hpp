#pragma once
#include <string_view>

namespace vorn::text {

// True exactly when the UTF-8 text equals its own NFC normalisation.
// The text must be valid UTF-8 (the reader guarantees it).
[[nodiscard]] bool is_nfc(std::string_view utf8);

}  // namespace vorn::text
