#pragma once
#include <cstdint>

namespace vorn::math {

// The one operation through which the rules engine rolls dice; it never sees
// the generator's state.
class DieRoller {
 public:
  virtual std::uint32_t roll_die(std::uint32_t sides) = 0;

 protected:
  DieRoller() = default;
  DieRoller(const DieRoller&) = default;
  DieRoller& operator=(const DieRoller&) = default;
  ~DieRoller() = default;
};

// PCG32 with the XSH RR output function. A plain value: copying it copies the
// whole sequence position, steps included.
class Pcg32 final : public DieRoller {
 public:
  static constexpr std::uint64_t MULTIPLIER = 6364136223846793005ULL;
  static constexpr std::uint64_t INCREMENT = 13005396917011789751ULL;
  static constexpr std::uint64_t SEED_OFFSET = 18170239111238241250ULL;

  // Direct construction: no warm-up, steps start at 0.
  constexpr Pcg32(std::uint64_t state, std::uint64_t inc) : state_(state), inc_(inc) {}

  // Equivalent to the classic seeding (state 0, step, add seed, step), so the
  // two seeding steps are counted.
  static constexpr Pcg32 seeded(std::uint64_t seed) {
    Pcg32 g(seed * MULTIPLIER + SEED_OFFSET, INCREMENT);
    g.steps_ = 2;
    return g;
  }

  // Straight from the first 16 bytes of a digest: state, then increment
  // (forced odd), both little-endian; no warm-up.
  static constexpr Pcg32 from_digest(const std::uint8_t* digest) {
    auto little_endian = [](const std::uint8_t* b) {
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
      return v;
    };
    return Pcg32(little_endian(digest), little_endian(digest + 8) | 1u);
  }

  static constexpr std::uint32_t output(std::uint64_t s) {
    auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    auto r = static_cast<std::uint32_t>(s >> 59);
    return (x >> r) | (x << ((32 - r) & 31));
  }

  constexpr std::uint32_t next_u32() {
    std::uint32_t out = output(state_);
    state_ = state_ * MULTIPLIER + inc_;
    ++steps_;
    return out;
  }

  std::uint32_t roll_die(std::uint32_t sides) override;

  constexpr std::uint64_t state() const { return state_; }
  constexpr std::uint64_t inc() const { return inc_; }
  constexpr std::uint64_t steps() const { return steps_; }

 private:
  std::uint64_t state_;
  std::uint64_t inc_;
  std::uint64_t steps_ = 0;
};

// Sum of `count` dice of `sides` sides on one generator seeded from `seed`;
// 0 without drawing when either is 0.
[[nodiscard]] std::uint64_t roll_dice(std::uint64_t seed, std::uint32_t count, std::uint32_t sides);

}  // namespace vorn::math
