/*
 * Checks intervals that must contain the sine and cosine of a phase counted in turns, using
 * binary128 values as the reference. Single calls are tested for containment, width, exact quarter
 * turns and refused input. The underlying series, which takes radians, is tested for containment
 * on its own. The four-lane forms are then held to the bits of the single calls, so what is shown
 * for one carries over to the other on the inputs tried.
 */
#include "dsp/spectral_proof/trig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "dsp/numerics/cpu_features.hpp"
#include "quad_reference.hpp"

namespace corvina::dsp {
namespace {

using spectral_proof::sin_cos_enclosure;
using testref::contains;
using testref::Quad;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// sin and cos of 2πx in quad, from the nearest quarter turn so that quarter
// turns come out exactly zero (quad π is not π); x - trunc(x) is exact.
std::pair<Quad, Quad> quad_sin_cos(double x) {
  // For x = 0.3, four times f is 1.2, which rounds to quarter 1 and leaves an angle of 0.05 turns.
  // The switch then uses sin(a + π/2) = cos a and cos(a + π/2) = -sin a.
  const Quad f = static_cast<Quad>(x - std::trunc(x));
  const Quad quarters = roundq(4 * f);
  const Quad angle = 2 * testref::quad_pi() * (f - quarters / 4);
  const Quad s = sinq(angle), c = cosq(angle);
  // Masking also folds negative quarters: -1 & 3 is 3, where the sine is -cos a and the cosine is
  // sin a.
  switch (static_cast<int>(quarters) & 3) {
    case 0: return {s, c};
    case 1: return {c, -s};
    case 2: return {-s, -c};
    default: return {-c, s};
  }
}

// Returns the larger of the two widths so that callers can track the worst case. It uses EXPECT
// because gtest's fatal assertions need a function that returns void.
double check_point(double x) {
  const SinCosEnclosure e = sin_cos_enclosure(x, x);
  EXPECT_EQ(e.valid, 1u) << x;
  const auto [s, c] = quad_sin_cos(x);
  EXPECT_TRUE(contains(e.sin, s)) << "sin at " << x;
  EXPECT_TRUE(contains(e.cos, c)) << "cos at " << x;
  return std::max(e.sin.hi - e.sin.lo, e.cos.hi - e.cos.lo);
}

TEST(SinCosEnclosure, ContainsTheQuadValuesOnAGridAndAtRandom) {
  double widest = 0.0;
  // Steps of 1/4096 turn from -4 to 4 are exact in binary and hit all quarter turns in that range.
  for (int i = -4 * 4096; i <= 4 * 4096; ++i) widest = std::max(widest, check_point(std::ldexp(i, -12)));
  std::mt19937_64 rng(122);
  std::uniform_real_distribution<double> u(-4.0, 4.0);
  for (int i = 0; i < 100000; ++i) {
    double x = u(rng);
    // Every tenth phase is scaled by a power of two from 2^-40 to 2^39, to reach tiny and large
    // phases.
    if (i % 10 == 0) x = std::ldexp(x, static_cast<int>(rng() % 80) - 40);
    widest = std::max(widest, check_point(x));
    if (HasFailure()) return;
  }
  EXPECT_LT(widest, 1e-14);  // about 22 ulps of 1: fifteen outward-rounded series steps
}

TEST(SinCosEnclosure, ExactQuarterTurnsAndLargePhases) {
  // At these phases containment is not enough: the result must be a single point. Near 1e15
  // doubles are 0.125 apart, so 1e15 + 0.5 is represented exactly and is half a turn past a whole
  // number.
  const struct {
    double x, s, c;
  } exact[] = {{0.0, 0.0, 1.0}, {0.25, 1.0, 0.0}, {-0.25, -1.0, 0.0}, {0.5, 0.0, -1.0},
               {-0.75, 1.0, 0.0}, {3.0, 0.0, 1.0}, {1e15 + 0.5, 0.0, -1.0}};
  for (const auto& e : exact) {
    const SinCosEnclosure got = sin_cos_enclosure(e.x, e.x);
    EXPECT_EQ(got.valid, 1u);
    EXPECT_EQ(got.sin, Interval::point(e.s)) << e.x;
    EXPECT_EQ(got.cos, Interval::point(e.c)) << e.x;
  }
  const SinCosEnclosure eighth = sin_cos_enclosure(1e15 + 0.125, 1e15 + 0.125);
  const Quad half_root2 = sqrtq(static_cast<Quad>(2)) / 2;
  EXPECT_TRUE(contains(eighth.sin, half_root2));
  EXPECT_TRUE(contains(eighth.cos, half_root2));
}

TEST(SinCosEnclosure, WideningAndRefusals) {
  // An interval this wide is still valid but gets the full range [-1, 1]. The case from 0.5 to
  // 0.75 shows that a width of exactly a quarter turn is treated the same way.
  const SinCosEnclosure wide = sin_cos_enclosure(0.0, 0.3);
  EXPECT_EQ(wide.valid, 1u);
  EXPECT_EQ(wide.sin, (Interval{-1.0, 1.0}));
  EXPECT_EQ(wide.cos, (Interval{-1.0, 1.0}));
  EXPECT_EQ(sin_cos_enclosure(0.5, 0.75).sin, (Interval{-1.0, 1.0}));  // exactly a quarter turn wide

  const double a = 0.1, b = 0.1 + 1e-9;
  const SinCosEnclosure narrow = sin_cos_enclosure(a, b);
  ASSERT_EQ(narrow.valid, 1u);
  // The slope of sin(2πx) is at most 2π. Widening by 2π(b - a) on both sides gives 4π * 1e-9,
  // about 1.26e-8, and the tolerance leaves room for rounding.
  const double lipschitz = 2 * 2 * M_PI * (b - a);
  EXPECT_NEAR(narrow.sin.hi - narrow.sin.lo, lipschitz, 1e-12);
  EXPECT_NEAR(narrow.cos.hi - narrow.cos.lo, lipschitz, 1e-12);
  for (int i = 0; i <= 16; ++i) {
    const double x = a + (b - a) * i / 16;
    const auto [s, c] = quad_sin_cos(x);
    EXPECT_TRUE(contains(narrow.sin, s)) << i;
    EXPECT_TRUE(contains(narrow.cos, c)) << i;
  }

  // The infinite case has equal ends, so it must be refused for not being finite and not for its
  // order. The last case is reversed by just two neighbouring doubles.
  const struct {
    const char* what;
    double a, b;
  } refused[] = {{"a infinite", kInf, kInf}, {"a NaN", kNaN, 0.0}, {"b NaN", 0.0, kNaN},
                 {"b below a", 0.5, 0.25}, {"b two steps below a", 0.5, std::nextafter(std::nextafter(0.5, 0), 0)}};
  for (const auto& r : refused) EXPECT_EQ(sin_cos_enclosure(r.a, r.b).valid, 0u) << r.what;
}

TEST(SinCosSeries, ContainsSineAndCosineOfIntervalsUpToOneRadian) {
  std::mt19937_64 rng(1220);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int i = 0; i < 2000; ++i) {
    double lo = u(rng), hi = u(rng);
    if (lo > hi) std::swap(lo, hi);
    // Half of the rounds use a single point, where the enclosure has no input width to hide an
    // error.
    if (i % 2 == 0) hi = lo;
    const auto [s, c] = spectral_proof::sin_cos_series({lo, hi});
    for (double t : {lo, hi, 0.5 * (lo + hi)}) {
      ASSERT_TRUE(contains(s, sinq(t))) << t;
      ASSERT_TRUE(contains(c, cosq(t))) << t;
    }
  }
}

// Bytes are compared because == takes 0.0 and -0.0 as equal and a NaN as different from itself.
bool same_bits(Interval x, Interval y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Four phase intervals at a time give one call's bits per lane: exact
// quarters, points, wide and refused intervals and series angles mixed in a
// group, groups of one to four, and the series alone on angles up to one
// radian, a zero one and improper ones.
TEST(SinCosSeries, FourSideBySideGiveTheBitsOfOneAtATime) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "the side-by-side form needs AVX2";
  const double edges[][2] = {{0.0, 0.0},        {0.25, 0.25},     {-0.75, -0.75},  {0.1, 0.1},
                             {0.1, 0.1000001},  {-3.3, -3.29},    {1e9 + 0.3, 1e9 + 0.3}, {0.2, 0.6},
                             {kNaN, 0.1},       {0.1, kInf},      {0.5, 0.25},     {0.125, 0.125},
                             {-0.125, 0.0},     {0.37, 0.37},     {0.999, 1.0},    {4.0e-300, 5.0e-300}};
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> u(-8.0, 8.0), w(0.0, 1e-3);
  for (int round = 0; round < 3000; ++round) {
    // Groups of one to four lanes. Entries past n are left uninitialized, so results may depend
    // only on the first n.
    const std::size_t n = 1 + rng() % 4;
    double a[4], b[4];
    for (std::size_t l = 0; l < n; ++l) {
      if (rng() % 3 == 0) {
        const auto& e = edges[rng() % std::size(edges)];
        a[l] = e[0], b[l] = e[1];
      } else {
        // Half of these are points, and the rest are up to a thousandth of a turn wide.
        a[l] = u(rng), b[l] = rng() % 2 ? a[l] : a[l] + w(rng);
      }
    }
    SinCosEnclosure got[4];
    spectral_proof::sin_cos_enclosures4(a, b, n, got);
    for (std::size_t l = 0; l < n; ++l) {
      const SinCosEnclosure one = sin_cos_enclosure(a[l], b[l]);
      // Refused lanes must match too, without disturbing their neighbours in the group.
      ASSERT_EQ(got[l].valid, one.valid) << a[l] << " " << b[l];
      ASSERT_TRUE(same_bits(got[l].sin, one.sin) && same_bits(got[l].cos, one.cos)) << a[l] << " " << b[l];
    }
    Interval theta[4];
    for (std::size_t l = 0; l < n; ++l) {
      // Dividing by 8 brings the angle into -1 to 1 radian; y may pass 1 by up to 0.001.
      const double x = u(rng) / 8.0, y = rng() % 4 == 0 ? x : x + w(rng);
      const unsigned kind = rng() % 16;
      // Kinds 0 to 2 come up once in sixteen each: an exact zero, reversed ends, and the full
      // range of one radian. The others use the random interval as it is.
      theta[l] = kind == 0 ? Interval{0.0, 0.0} : kind == 1 ? Interval{y, x} : kind == 2 ? Interval{-1.0, 1.0}
                                                                                     : Interval{x, y};
    }
    std::pair<Interval, Interval> series[4];
    spectral_proof::sin_cos_series4(theta, n, series);
    for (std::size_t l = 0; l < n; ++l) {
      const auto one = spectral_proof::sin_cos_series(theta[l]);
      ASSERT_TRUE(same_bits(series[l].first, one.first) && same_bits(series[l].second, one.second))
          << theta[l].lo << " " << theta[l].hi;
    }
  }
}

TEST(SinCosSeriesDeathTest, RotatingANonFiniteEnclosureIsFatal) {
  const Interval whole = Interval::whole_line();
  EXPECT_DEATH(spectral_proof::rotate_quadrant({whole, {0.0, 1.0}}, 1), "internal error: entered unreachable code: ");
  // Quarter 0 needs no swap or sign change, and the pair passes through even though it is not
  // finite.
  const auto passed = spectral_proof::rotate_quadrant({whole, whole}, 0);
  EXPECT_EQ(passed.first, whole);
  // Three quarters give {-cos, sin}. Negating [0.8, 0.9] also exchanges its ends, which makes
  // [-0.9, -0.8].
  const auto rotated = spectral_proof::rotate_quadrant({{0.1, 0.2}, {0.8, 0.9}}, -1);  // q & 3 = 3
  EXPECT_EQ(rotated.first, (Interval{-0.9, -0.8}));
  EXPECT_EQ(rotated.second, (Interval{0.1, 0.2}));
}

}  // namespace
}  // namespace corvina::dsp
