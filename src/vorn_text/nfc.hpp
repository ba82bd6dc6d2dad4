#pragma once
#include <string_view>

namespace vorn::text {

// The Unicode version whose data decides every NFC answer. It is a property
// of the build (the vendored utf8proc), never of the host, so two servers of
// one release agree on every text.
inline constexpr std::string_view UNICODE_VERSION = "15.0.0";

// True exactly when the UTF-8 text equals its own NFC normalisation.
// The text must be valid UTF-8 (the reader guarantees it).
[[nodiscard]] bool is_nfc(std::string_view utf8);

}  // namespace vorn::text
