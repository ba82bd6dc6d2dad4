#include "nfc.hpp"

#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

namespace vorn::text {

bool is_nfc(std::string_view utf8) {
  // Below U+0300 no character has a combining class or a decomposition that
  // NFC would change, and such text is all UTF-8 bytes below 0xCC. Most names
  // and ids end here without touching ICU.
  bool simple = true;
  for (unsigned char c : utf8) {
    if (c >= 0xCC) {
      simple = false;
      break;
    }
  }
  if (simple) return true;

  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  // isNormalizedUTF8 runs the quick check and normalises only on "maybe".
  if (utf8.size() > INT32_MAX) return false;
  icu::StringPiece piece(utf8.data(), static_cast<int32_t>(utf8.size()));
  UBool normalized = nfc->isNormalizedUTF8(piece, status);
  return U_SUCCESS(status) && normalized;
}

}  // namespace vorn::text
