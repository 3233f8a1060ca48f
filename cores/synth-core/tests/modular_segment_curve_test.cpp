// The binary64 segment curve against the curve evaluated in binary128.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "synth/modular/nodes/segment_curve.hpp"

namespace corvina::synth {
namespace {

using Quad = __float128;

// Sums y^j / j! for j from 1 to 119. Starting at y rather than 1 avoids subtracting 1 from a value
// near it when y is small, and for the curvatures used here, up to 8 in size, the terms left out
// are negligible.
Quad expm1_quad(Quad y) {
  Quad term = y, sum = 0;
  for (int j = 1; j < 120; ++j) {
    sum += term;
    term = term * y / (j + 1);
  }
  return sum;
}

// s + (t - s) u(m / n), with u(x) = expm1(k x) / expm1(k).
Quad curve(double s, double t, double k, std::uint64_t m, std::uint64_t n) {
  // Zero curvature is handled apart because the general formula would be 0 / 0 there; its limit is
  // the straight line u = x.
  const Quad x = static_cast<Quad>(m) / static_cast<Quad>(n);
  const Quad u = k == 0.0 ? x : expm1_quad(static_cast<Quad>(k) * x) / expm1_quad(static_cast<Quad>(k));
  return static_cast<Quad>(s) + (static_cast<Quad>(t) - static_cast<Quad>(s)) * u;
}

// The recurrence's own curve: z_m = z_(m-1) (1 + g) + i with the record's
// binary64 g and i, in binary128.
Quad recurrence_curve(const SegmentCurve& c, Quad& z) {
  // z carries over between calls, so the caller starts it at 0 and calls once for each step, in
  // order.
  z = z + z * static_cast<Quad>(c.growth) + static_cast<Quad>(c.increment);
  return static_cast<Quad>(c.start) + (static_cast<Quad>(c.target) - static_cast<Quad>(c.start)) * z;
}

// The error in units of the spacing just above the rounded exact value, so 0.5 is the bound for
// correct rounding.
double ulps(double got, Quad exact) {
  const double nearest = static_cast<double>(exact);
  const double ulp = std::fabs(std::nextafter(nearest, INFINITY) - nearest);
  return static_cast<double>((static_cast<Quad>(got) - exact) / static_cast<Quad>(ulp));
}

TEST(ModularSegmentCurve, ZeroLengthAndEqualEnds) {
  SegmentCurve c;
  // A length of 0 is stored as 1, so the first advance already gives the target and later ones
  // hold it.
  MsegEngine::prepare_segment(c, 0, 0.25, -3.0, 2.0);
  EXPECT_EQ(c.length, 1u);
  EXPECT_EQ(MsegEngine::advance(c), -3.0);
  EXPECT_EQ(MsegEngine::advance(c), -3.0);
  for (double k : {0.0, 0.001, -5.0, 8.0}) {
    MsegEngine::prepare_segment(c, 50, 0.4, 0.4, k);
    // Runs ten steps past the segment's 50 to cover the hold as well.
    for (int m = 1; m <= 60; ++m) ASSERT_EQ(MsegEngine::advance(c), 0.4) << k << " " << m;
  }
}

TEST(ModularSegmentCurve, FlatCurvatureIsTheExactRamp) {
  const double cases[][2] = {{0.0, 1.0}, {-0.3, 0.7}, {1e-300, 3e-300}, {5.0, -1e-6}, {1e6, -1e6}};
  for (auto [s, t] : cases) {
    SegmentCurve c;
    const std::uint64_t n = 777;
    MsegEngine::prepare_segment(c, n, s, t, 0.0);
    for (std::uint64_t m = 1; m < n; ++m) {
      // One quotient in binary128, rounded once by the cast below, so every interior point must be
      // correctly rounded.
      const Quad exact = (static_cast<Quad>(s) * static_cast<Quad>(n - m) + static_cast<Quad>(t) * static_cast<Quad>(m)) /
                         static_cast<Quad>(n);
      ASSERT_EQ(MsegEngine::advance(c), static_cast<double>(exact)) << s << " " << m;
    }
    EXPECT_EQ(MsegEngine::advance(c), t);
  }
  // Tiny ends round through the subnormal range directly.
  SegmentCurve c;
  // A quarter of 2^-1072 is 2^-1074, the smallest subnormal, so the first three steps are 1, 2 and
  // 3 times that.
  MsegEngine::prepare_segment(c, 4, 0.0, 0x1p-1072, 0.0);
  EXPECT_EQ(MsegEngine::advance(c), 0x1p-1074);
  EXPECT_EQ(MsegEngine::advance(c), 0x1p-1073);
  EXPECT_EQ(MsegEngine::advance(c), 3 * 0x1p-1074);
}

TEST(ModularSegmentCurve, PathsAndAccuracyByCurvature) {
  struct Case {
    double k;
    bool series;
  };
  const Case cases[] = {{0.001, true}, {-0.002, true}, {kSegmentSeriesLimit, true}, {0.01, false},
                        {-0.01, false}, {0.5, false},   {8.0, false},              {-8.0, false}};
  for (const Case& c : cases) {
    SegmentCurve curve_record;
    const std::uint64_t n = 1000;
    const double s = -0.3, t = 0.7;
    MsegEngine::prepare_segment(curve_record, n, s, t, c.k);
    // A nonzero leading series term shows which path was prepared. The limit itself still takes
    // the series.
    EXPECT_EQ(curve_record.series[0].high != 0.0, c.series) << c.k;
    double previous = s;
    double worst = 0.0;
    Quad z = 0;
    // Copied before the first advance, so the reference recurrence works from the record as it was
    // prepared.
    const SegmentCurve prepared = curve_record;
    for (std::uint64_t m = 1; m <= n; ++m) {
      const double out = MsegEngine::advance(curve_record);
      ASSERT_GE(out, previous) << c.k << " " << m;  // monotone between the ends
      ASSERT_LE(out, t);
      previous = out;
      const Quad own = recurrence_curve(prepared, z);
      // The last output is the target itself and not a computed point, so it is left out of the
      // error and checked after the loop.
      if (m == n) break;
      // The series evaluates the curve itself; the recurrence its own
      // binary64 growth and increment. Both stay close to the true curve.
      worst = std::fmax(worst, std::fabs(ulps(out, c.series ? curve(s, t, c.k, m, n) : own)));
      ASSERT_LT(std::fabs(static_cast<double>(static_cast<Quad>(out) - curve(s, t, c.k, m, n))), 1e-12) << c.k << " " << m;
    }
    EXPECT_EQ(previous, t) << c.k;
    EXPECT_LE(worst, 1.0) << c.k;
  }
}

TEST(ModularSegmentCurve, StrongCurvatureStaysOnItsSideOfTheChord) {
  SegmentCurve c;
  MsegEngine::prepare_segment(c, 1000, 0.0, 1.0, 8.0);
  // Positive curvature starts slowly: halfway, u is (e^4 - 1) / (e^8 - 1), about 0.018, far below
  // the chord's 0.5.
  for (int m = 1; m < 1000; ++m) {
    const double out = MsegEngine::advance(c);
    ASSERT_LT(out, m / 1000.0) << m;
  }
  EXPECT_EQ(MsegEngine::advance(c), 1.0);
  // A falling segment with positive curvature lies above its chord.
  MsegEngine::prepare_segment(c, 200, 1.0, 0.0, 8.0);
  for (int m = 1; m < 200; ++m) ASSERT_GT(MsegEngine::advance(c), 1.0 - m / 200.0) << m;
}

}  // namespace
}  // namespace corvina::synth
