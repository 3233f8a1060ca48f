/*
 * Tests the building blocks of the Taylor series: outward-rounded interval operations, discs that
 * enclose a phasor, and the terms one harmonic adds to an accumulator. Discs start from a rounded
 * cosine and sine plus an error radius, are advanced from harmonic to harmonic, and are turned
 * into boxes for the interval arithmetic. Edge cases are compared exactly, while random ones must
 * contain the value computed in quad precision.
 */
#include "dsp/periodic/taylor/series.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "quad_reference.hpp"

namespace corvina::dsp {
namespace {

using testref::contains;
using testref::Quad;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();
const Interval kWhole = Interval::whole_line();

TEST(SeriesIntervalOps, ZeroRulesAndRounding) {
  // An exact zero is special: adding it returns the other operand unrounded, and multiplying by it
  // gives exact zero even against the whole line. Other results move outward by one step at each
  // end, so 1 + 1 becomes the two neighbours of 2. Where an end would be NaN, as in 0·inf or -inf
  // + inf, the result is the whole line.
  const struct {
    const char* what;
    Interval got, want;
  } cases[] = {
      {"0 + whole is whole", series_interval_add({0.0, 0.0}, kWhole), kWhole},
      {"-0 + b is b", series_interval_add({-0.0, 0.0}, {1.0, 2.0}), {1.0, 2.0}},
      {"1 + 1", series_interval_add({1.0, 1.0}, {1.0, 1.0}), {1.9999999999999998, 2.0000000000000004}},
      {"-inf + +inf", series_interval_add({-kInf, -kInf}, {kInf, kInf}), kWhole},
      {"0 * whole", series_interval_mul({0.0, 0.0}, kWhole), {0.0, 0.0}},
      {"1 * whole", series_interval_mul({1.0, 1.0}, kWhole), kWhole},
      {"[0,1] * inf", series_interval_mul({0.0, 1.0}, {kInf, kInf}), kWhole},
      {"[-1,2] * -0.5", series_interval_scale({-1.0, 2.0}, -0.5), {-1.0000000000000002, 0.5000000000000001}},
      {"whole * 0", series_interval_scale(kWhole, 0.0), {0.0, 0.0}},
      {"[0,1] * inf scale", series_interval_scale({0.0, 1.0}, kInf), kWhole},
      {"neg", series_interval_neg({-2.0, 3.0}), {-3.0, 2.0}},
      {"neg of the whole line", series_interval_neg(kWhole), kWhole},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(SeriesIntervalOpsDeathTest, NegationOfNaNOrReversedIsFatal) {
  EXPECT_DEATH(series_interval_neg({kNaN, 1.0}), "internal error: entered unreachable code: ");
  EXPECT_DEATH(series_interval_neg({2.0, 1.0}), "internal error: entered unreachable code: ");
  // A negative or NaN radius is fatal here, whereas a NaN centre is accepted and only widens the
  // box.
  EXPECT_DEATH(PhasorDisc::enclose({1.0, 0.0, -1.0}), "internal error: entered unreachable code: ");
  EXPECT_DEATH(PhasorDisc::enclose({1.0, 0.0, kNaN}), "internal error: entered unreachable code: ");
}

TEST(ComplexIntervalScale, ProductIsRoundedAndZeroAmplitudeIsExact) {
  const ComplexInterval c{{0.25, 0.5}, {-0.75, 0.125}};
  // The zero imaginary part contributes exact zeros, so each component is rounded once, by its
  // single product, and equals the plain outward step.
  const ComplexInterval one = complex_interval_scale(1.0, 0.0, c);
  EXPECT_EQ(one.re, Interval::outward(0.25, 0.5));
  EXPECT_EQ(one.im, Interval::outward(-0.75, 0.125));
  const ComplexInterval zero = complex_interval_scale(0.0, 0.0, {kWhole, kWhole});
  EXPECT_EQ(zero.re, (Interval{0.0, 0.0}));
  EXPECT_EQ(zero.im, (Interval{0.0, 0.0}));
  // (1 + 2i)(0.5 + 0.25i) = 0 + 1.25i.
  const ComplexInterval p = complex_interval_scale(1.0, 2.0, {{0.5, 0.5}, {0.25, 0.25}});
  EXPECT_TRUE(contains(p.re, 0));
  EXPECT_TRUE(contains(p.im, Quad(1.25)));
}

TEST(PhasorDisc, EncloseAndAdvanceEdges) {
  const ComplexInterval unit = PhasorDisc::enclose({1.0, 0.0, 0.0});
  // The lower end takes one rounding step down, but the upper end is capped at 1 because no cosine
  // exceeds it.
  EXPECT_EQ(unit.re, (Interval{0.9999999999999999, 1.0}));
  EXPECT_EQ(unit.im, (Interval{-kTiny, kTiny}));
  // Only the component with the NaN falls back to [-1, 1]; the other stays usable.
  const ComplexInterval nan_centre = PhasorDisc::enclose({kNaN, 0.5, 0.0});
  EXPECT_EQ(nan_centre.re, (Interval{-1.0, 1.0}));
  EXPECT_TRUE(contains(nan_centre.im, Quad(0.5)));
  const PhasorDisc step{0.6, 0.8, 1e-16};
  // A saturated radius, a NaN radius and a NaN centre each lose the disc, whichever argument
  // carries them. Radius 4 marks that state and persists through further advances.
  for (const PhasorDisc& p : {PhasorDisc{0.6, 0.8, 4.0}, PhasorDisc{0.6, 0.8, kNaN}, PhasorDisc{kNaN, 0.0, 0.0}}) {
    EXPECT_EQ(PhasorDisc::advance(p, step).radius, 4.0);
    EXPECT_EQ(PhasorDisc::advance(step, p).radius, 4.0);
  }
  const ComplexInterval lost = PhasorDisc::enclose({0.6, 0.8, 4.0});
  EXPECT_EQ(lost.re, (Interval{-1.0, 1.0}));
  EXPECT_EQ(lost.im, (Interval{-1.0, 1.0}));
}

// The disc of harmonic k must contain e^{ikθ} whatever the rounding did.
TEST(PhasorDisc, PowersContainTheExactPhasor) {
  std::mt19937_64 rng(26);
  std::uniform_real_distribution<double> angle(-4.0, 4.0);
  for (int trial = 0; trial < 4; ++trial) {
    const double theta = trial == 0 ? 1.0 : angle(rng);
    const Quad cq = cosq(theta), sq = sinq(theta);
    const double c = static_cast<double>(cq), s = static_cast<double>(sq);
    // The measured error of the rounded centre is doubled to absorb rounding in this computation
    // itself, and the tiny addend keeps the radius above zero when the error vanishes.
    const double r0 = static_cast<double>(fabsq(cq - c) + fabsq(sq - s)) * 2.0 + 0x1p-1070;
    const PhasorDisc step{c, s, r0};
    PhasorDisc disc = step;
    double widest = 0.0;
    for (int k = 1; k <= 10000; ++k) {
      if (k > 1) disc = PhasorDisc::advance(disc, step);
      // The product is exact in quad: a 53-bit angle times a 14-bit k fits its 113-bit
      // significand. The reference therefore gathers no error over the loop, unlike the advanced
      // disc.
      const Quad phi = static_cast<Quad>(k) * theta;
      const Quad ec = cosq(phi), es = sinq(phi);
      ASSERT_LE(disc.radius, 4.0);
      ASSERT_LE(fabsq(ec - disc.cos) + fabsq(es - disc.sin), static_cast<Quad>(disc.radius)) << "k=" << k;
      const ComplexInterval box = PhasorDisc::enclose(disc);
      ASSERT_TRUE(contains(box.re, ec)) << "k=" << k;
      ASSERT_TRUE(contains(box.im, es)) << "k=" << k;
      // Overwritten on each pass, so after the loop it holds the radius at k = 10000.
      widest = disc.radius;
    }
    EXPECT_LT(widest, 1e-10) << "radius after 10^4 advances of theta=" << theta;
  }
}

HarmonicFactors factors_for(double w) {
  HarmonicFactors k{};
  // Entry 0 leads from order 0 to order 1; entry j leads from order j-1 to j+1, up to a sign. With
  // w = 3, entry 2 is 9/6 = 1.5, and 3·1.5 = 4.5 = 3³/3!.
  k[0] = Interval::point(w);
  const Interval w2 = Interval::mul(k[0], k[0]);
  for (std::size_t j = 1; j < 24; ++j)
    k[j] = Interval::div(w2, Interval::point(static_cast<double>(j * (j + 1))));
  return k;
}

TEST(HarmonicTaylorTerms, ContainTheQuadCoefficients) {
  std::mt19937_64 rng(2612);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    const double x = u(rng), y = u(rng), theta = 4.0 * u(rng), w = 3.0 * u(rng);
    const Quad cq = cosq(theta), sq = sinq(theta);
    const PhasorDisc disc{static_cast<double>(cq), static_cast<double>(sq),
                          static_cast<double>(fabsq(cq - static_cast<double>(cq)) +
                                              fabsq(sq - static_cast<double>(sq))) * 2.0 + 0x1p-1070};
    TaylorAccumulator acc{};
    // The 0.5 must survive in the sum, which catches code that overwrites the accumulator.
    acc[3] = {0.5, 0.5};  // an earlier harmonic's term the new one adds to
    harmonic_taylor_terms(x, y, disc, factors_for(w), acc);
    // 2·Re(a·e^{iθ}·(iw)^n / n!)
    Quad re = x * cq - y * sq, im = x * sq + y * cq;
    Quad scale = 2;
    for (int n = 0; n <= 24; ++n) {
      Quad want = scale * re + (n == 3 ? Quad(0.5) : 0);
      ASSERT_TRUE(contains(acc[n], want)) << "trial " << trial << " order " << n;
      // multiply (re + i im) by i·w, divide by n + 1
      const Quad nre = -im * w, nim = re * w;
      re = nre;
      im = nim;
      // Scale runs through 2/n!: 2, 2, 1, 1/3 for orders 0 to 3.
      scale /= (n + 1);
    }
  }
}

TEST(HarmonicTaylorTerms, SilentHarmonicLeavesTheAccumulatorBitForBit) {
  TaylorAccumulator acc{};
  for (std::size_t n = 0; n < acc.size(); ++n) acc[n] = n % 3 == 0 ? kWhole : Interval{-0.0, static_cast<double>(n)};
  const TaylorAccumulator before = acc;
  // A zero amplitude must add nothing, even with a lost disc and a w whose square, 1e600,
  // overflows. Since the other entries are finite intervals, a single stray outward step would
  // show.
  harmonic_taylor_terms(0.0, 0.0, {0.6, 0.8, 4.0}, factors_for(1e300), acc);
  for (std::size_t n = 0; n < acc.size(); ++n) EXPECT_EQ(acc[n], before[n]) << n;
}

}  // namespace
}  // namespace corvina::dsp
