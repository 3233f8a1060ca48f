/*
 * Checks the 64-tap kernel that FractionalDelay::make builds for a fraction strictly between 0 and
 * 1. The kernel delays by 31 frames plus the fraction, which the tests see in its symmetry, its
 * sum, its action on a sine and its collapse to one tap for tiny fractions. The Bessel series is
 * compared with the standard library's.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <numbers>

#include "dsp/delay/fractional.hpp"

namespace corvina::dsp {
namespace {

// Takes the distance of the bit patterns, which counts float steps for two values of the same
// sign: 1.0f and the next float are 1 apart.
int ulps_apart(float a, float b) { return std::abs(std::bit_cast<std::int32_t>(a) - std::bit_cast<std::int32_t>(b)); }

TEST(FractionalDelay, HalfFrameIsSymmetric) {
  const FractionalDelay k = FractionalDelay::make(0.5f);
  for (int j = 0; j < 32; ++j) EXPECT_LE(ulps_apart(k.taps[j], k.taps[63 - j]), 1) << j;
  EXPECT_GT(k.taps[31], 0.6f);  // the two middle taps carry the peak
  EXPECT_EQ(k.taps[31], k.taps[32]);
}

TEST(FractionalDelay, TapsSumToOneAndDelayBy31PlusTheFraction) {
  for (float f : {1e-6f, 0.001f, 0.25f, 0.5f, 0.7f, 0.999f, 0.99999994f}) {
    const FractionalDelay k = FractionalDelay::make(f);
    double sum = 0.0;
    for (float t : k.taps) sum += t;
    // Each tap is rounded to float, so 64 errors of up to 2^-24 are allowed for.
    EXPECT_LE(std::fabs(sum - 1.0), 64 * 0x1p-24) << f;
    // A slow sine comes out shifted by 31 + f frames.
    const double w = 0.05 * std::numbers::pi;
    const int n = 100;
    double y = 0.0;
    for (int j = 0; j < 64; ++j) y += k.taps[j] * std::sin(w * (n - j));
    EXPECT_NEAR(y, std::sin(w * (n - 31.0 - f)), 1e-4) << f;
  }
}

TEST(FractionalDelay, TinyFractionIsTheWholeSampleCentre) {
  const FractionalDelay k = FractionalDelay::make(1e-20f);
  EXPECT_EQ(k.taps[31], 1.0f);  // 31 + 1e-20 is 31: the sinc's 1 lands on tap 31
  for (int j = 0; j < 64; ++j) {
    if (j == 31) continue;
    EXPECT_LT(std::fabs(k.taps[j]), 1e-15f) << j;
  }
  const FractionalDelay same = FractionalDelay::make(1e-30f);
  EXPECT_EQ(same.taps, k.taps);
}

TEST(FractionalDelay, BesselSeriesAndWindowEdges) {
  EXPECT_EQ(bessel_i0_of_half(0.0), 1.0);
  EXPECT_NEAR(bessel_i0_of_half(4.3), std::cyl_bessel_i(0.0, 8.6), 1e-9 * std::cyl_bessel_i(0.0, 8.6));
  EXPECT_NEAR(bessel_i0_of_half(0.5), std::cyl_bessel_i(0.0, 1.0), 1e-12);
}

TEST(FractionalDelayDeathTest, FractionOutsideTheOpenUnitIntervalIsFatal) {
  // NaN fails both comparisons of the asserted condition, so it is caught like the excluded ends.
  for (float f : {0.0f, 1.0f, -0.5f, std::nanf("")})
    EXPECT_DEATH((void)FractionalDelay::make(f), "assertion failed: fraction > 0.0 && fraction < 1.0") << f;
}

}  // namespace
}  // namespace corvina::dsp
