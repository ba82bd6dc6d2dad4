#pragma once
#include <string_view>

namespace vorn::text {

// The Unicode version whose data decides every NFC answer. It is a property
// of the build (the vendored utf8proc), never of the host, so two servers of
// one release agree on every text.
inline constexpr std::string_view UNICODE_VERSION = "15.0.0";

// True exactly when the UTF-8 text equals its own NFC normalisation. Texts
// from the reader are valid UTF-8; on other bytes it never reads past the end,
// and ill-formed UTF-8 is false unless every byte is below 0xCC (the fast path,
// which no table is consulted for).
[[nodiscard]] bool is_nfc(std::string_view utf8);

}  // namespace vorn::text
