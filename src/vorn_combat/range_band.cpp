/*
 * Maps distances in feet to range bands, and compares bands by their place in one fixed list that
 * runs nearest first.
 */
#include "range_band.hpp"

#include <array>

namespace vorn::combat {

namespace {

constexpr std::array<std::string_view, 3> BANDS = {"engaged", "near", "far"};

int rank(std::string_view band) {
  for (std::size_t i = 0; i < BANDS.size(); ++i) {
    if (BANDS[i] == band) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

bool band_within(std::string_view band, std::string_view max_band) {
  int a = rank(band), b = rank(max_band);
  // An unknown band on either side gives false. For example, "near" (1) within "far" (2) is true,
  // and the reverse is false.
  return a >= 0 && b >= 0 && a <= b;
}

std::string_view band_from_distance_ft(std::int64_t feet) {
  // Negative distances are not contact: they stay "near".
  if (feet < 0) return "near";
  if (feet <= 5) return "engaged";
  if (feet <= 30) return "near";
  return "far";
}

}  // namespace vorn::combat
