/*
 * Checks the generator and its helpers against fixed expected values: a reference sequence,
 * seeding equal to the classic two steps, die rolls with their step counts, roll_dice against
 * repeated roll_die, and floor division.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vorn_math/floor_div.hpp"
#include "vorn_math/pcg32.hpp"

using vorn::math::Pcg32;

TEST(Pcg32, PublishedReferenceSequenceOnStream54) {
  // Classic seeding by hand: state 0, step, add the seed, step.
  constexpr std::uint64_t inc = (54u << 1) | 1u;
  // The increment must be odd: 54 << 1 | 1 is 109; one step from state 0 gives inc, and adding 42
  // then stepping gives this state.
  constexpr std::uint64_t seeded_state = (inc + 42) * Pcg32::MULTIPLIER + inc;
  Pcg32 g(seeded_state, inc);
  EXPECT_EQ(g.next_u32(), 2707161783u);
  EXPECT_EQ(g.next_u32(), 2068313097u);
  EXPECT_EQ(g.next_u32(), 3122475824u);
  EXPECT_EQ(g.steps(), 3u);
}

TEST(Pcg32, SeedingMatchesClassicStepsAndCountsThem) {
  for (std::uint64_t seed : {0ull, 1ull, 42ull, ~0ull}) {
    Pcg32 classic(0 * Pcg32::MULTIPLIER + Pcg32::INCREMENT, Pcg32::INCREMENT);
    Pcg32 manual((classic.state() + seed) * Pcg32::MULTIPLIER + Pcg32::INCREMENT, Pcg32::INCREMENT);
    Pcg32 g = Pcg32::seeded(seed);
    EXPECT_EQ(g.state(), manual.state());
    // Both seeding steps are counted.
    EXPECT_EQ(g.steps(), 2u);
  }
}

TEST(Pcg32, RollDieDrawsAndRedraws) {
  Pcg32 g = Pcg32::seeded(42);
  std::vector<std::uint32_t> rolls;
  for (int i = 0; i < 5; ++i) rolls.push_back(g.roll_die(6));
  EXPECT_EQ(rolls, (std::vector<std::uint32_t>{3, 3, 3, 2, 3}));
  // Seeding's two steps plus one per roll: 2 + 5 = 7.
  EXPECT_EQ(g.steps(), 7u);

  Pcg32 unchanged = Pcg32::seeded(9);
  // Zero sides returns 0 without drawing, so the count stays at seeding's 2.
  EXPECT_EQ(unchanged.roll_die(0), 0u);
  EXPECT_EQ(unchanged.steps(), 2u);
}

TEST(Pcg32, RollDiceMatchesRepeatedRollDie) {
  for (std::uint32_t sides : {1u, 2u, 3u, 6u, 20u, 100u, 1u << 31, 4294967295u, 3000000001u}) {
    Pcg32 g = Pcg32::seeded(77);
    std::uint64_t sum = 0;
    for (int i = 0; i < 1000; ++i) sum += g.roll_die(sides);
    // Equal sums show roll_dice draws exactly as a generator seeded with the same 77 would.
    EXPECT_EQ(vorn::math::roll_dice(77, 1000, sides), sum) << sides;
  }
}

TEST(FloorDiv, RoundsTowardNegativeInfinityAndRefusesTwoCases) {
  // -7 / 2 is -3.5, floored to -4, where C++ division truncates to -3.
  EXPECT_EQ(*vorn::math::floor_div(-7, 2), -4);
  EXPECT_EQ(*vorn::math::floor_div(7, -2), -4);
  EXPECT_EQ(*vorn::math::floor_div(-6, 3), -2);
  EXPECT_EQ(vorn::math::floor_div(INT64_MIN, 0).error(), "floor_div by zero");
  // INT64_MIN / -1 would be 2^63, which does not fit in int64.
  EXPECT_EQ(vorn::math::floor_div(INT64_MIN, -1).error(), "floor_div overflow (i64::MIN / -1)");
}
