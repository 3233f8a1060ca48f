/*
 * Pins the edge results of the saturating conversions and arithmetic and of the float helpers that
 * decide what a NaN turns into. Inputs sit on or just past the limits of each type, where a plain
 * cast or operator would wrap, truncate or be undefined. Results are compared with exact
 * constants, and by bit pattern where the sign of a zero matters.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "sync/float_rules.hpp"
#include "sync/saturating.hpp"

namespace s = corvina::sync;

TEST(SatCast, FloatToIntegerSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(s::sat_cast<std::uint32_t>(std::nan("")), 0u);
  EXPECT_EQ(s::sat_cast<std::uint32_t>(-1.0), 0u);
  // This is 2^32, one past the largest value, while the next case is the largest value itself;
  // both must end at 4294967295.
  EXPECT_EQ(s::sat_cast<std::uint32_t>(4294967296.0), 4294967295u);
  EXPECT_EQ(s::sat_cast<std::uint32_t>(4294967295.0), 4294967295u);
  EXPECT_EQ(s::sat_cast<std::uint32_t>(inf), 4294967295u);
  EXPECT_EQ(s::sat_cast<std::uint32_t>(12.9), 12u);
  EXPECT_EQ(s::sat_cast<std::int16_t>(-40000.0f), -32768);
  EXPECT_EQ(s::sat_cast<std::int16_t>(40000.0f), 32767);
  EXPECT_EQ(s::sat_cast<std::int16_t>(-2.7f), -2);
  EXPECT_EQ(s::sat_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(s::sat_cast<std::int64_t>(-inf), std::numeric_limits<std::int64_t>::min());
  // As a float this literal is exactly 2^64, one more than the type can hold, so it has to clamp.
  EXPECT_EQ(s::sat_cast<std::uint64_t>(1.8446744073709552e19f), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s::sat_cast<std::uint8_t>(300), 255);
  EXPECT_EQ(s::sat_cast<std::uint8_t>(-3), 0);
}

TEST(Saturating, ArithmeticStopsAtTheEnds) {
  EXPECT_EQ(s::sat_add<std::uint64_t>(std::numeric_limits<std::uint64_t>::max(), 1), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s::sat_sub<std::uint32_t>(1, 2), 0u);
  // The true product is 4,900,000,000, above the 32-bit limit of 4,294,967,295.
  EXPECT_EQ(s::sat_mul<std::uint32_t>(70000, 70000), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(s::sat_add<std::int32_t>(std::numeric_limits<std::int32_t>::min(), -1), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(s::sat_mul<std::int32_t>(-70000, 70000), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(s::sat_add<std::uint32_t>(2, 3), 5u);
}

TEST(FloatRules, NanRulesAreExplicit) {
  const float nan = std::nanf("");
  EXPECT_EQ(s::max_num(nan, 2.0f), 2.0f);
  EXPECT_EQ(s::max_num(2.0f, nan), 2.0f);
  EXPECT_EQ(s::min_num(nan, -1.0f), -1.0f);
  EXPECT_TRUE(std::isnan(s::clamp_keep_nan(nan, 0.0f, 1.0f)));
  EXPECT_EQ(s::clamp_keep_nan(3.0f, 0.0f, 1.0f), 1.0f);
  // Compared as bits because 0.0f == -0.0f: NaN must become positive zero, while a negative zero
  // already in range keeps its sign bit.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(s::clamp_nan_to_zero(nan, -4.0f, 4.0f)), 0u);
  EXPECT_EQ(s::clamp_nan_to_zero(-INFINITY, -4.0f, 4.0f), -4.0f);
  EXPECT_EQ(s::clamp_nan_to_zero(INFINITY, -4.0f, 4.0f), 4.0f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(s::clamp_nan_to_zero(-0.0f, -4.0f, 4.0f)), 0x80000000u);
  EXPECT_EQ(s::finite_or_clamp(nan, 0.72f, 0.0f, 1.25f), 0.72f);
  // Infinity takes the fallback 0.72 like NaN, not the upper bound; only a finite value such as
  // 9.0 is clamped to 1.25.
  EXPECT_EQ(s::finite_or_clamp(INFINITY, 0.72f, 0.0f, 1.25f), 0.72f);
  EXPECT_EQ(s::finite_or_clamp(9.0f, 0.72f, 0.0f, 1.25f), 1.25f);
}
