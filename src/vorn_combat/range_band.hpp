#pragma once
#include <cstdint>
#include <string_view>

namespace vorn::combat {

// Rank 0 "engaged", 1 "near", 2 "far"; any other text is not a band.
[[nodiscard]] bool band_within(std::string_view band, std::string_view max_band);
[[nodiscard]] std::string_view band_from_distance_ft(std::int64_t feet);

}  // namespace vorn::combat
