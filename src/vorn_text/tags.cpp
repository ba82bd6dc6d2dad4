#include "tags.hpp"

#include <algorithm>

#include "utf.hpp"

namespace vorn::text {

std::vector<std::string_view> normalize_tags(std::span<const std::string_view> tags) {
  // Distinct texts have distinct UTF-16 sequences, so sorting first and
  // dropping neighbours that are byte-equal removes exactly the repeats.
  std::vector<std::string_view> out(tags.begin(), tags.end());
  std::sort(out.begin(), out.end(), text::Utf16Less{});
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vorn::text
