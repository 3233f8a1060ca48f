#include "dsp/periodic/bernstein/phase_moments.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quad_reference.hpp"

namespace corvina::dsp {
namespace {

using testref::contains;
using testref::Quad;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ∫_0^1 C(7,i) s^i (1-s)^(7-i) e^{iθs} ds in quad: the polynomial expanded in
// powers of s, each ∫ s^j e^{iθs} ds summed as Σ_n (iθ)^n / (n! (j + n + 1)).
std::pair<Quad, Quad> quad_moment(int i, Quad theta) {
  Quad re = 0, im = 0;
  auto binom = [](int n, int k) {
    Quad r = 1;
    for (int m = 1; m <= k; ++m) r = r * (n - k + m) / m;
    return r;
  };
  for (int j = i; j <= 7; ++j) {
    const Quad coeff = binom(7, i) * binom(7 - i, j - i) * ((j - i) % 2 ? -1 : 1);
    Quad pr = 1, pi = 0;  // (iθ)^n / n!
    for (int n = 0; n < 60 + 6 * static_cast<int>(fabsq(theta)); ++n) {
      re += coeff * pr / (j + n + 1);
      im += coeff * pi / (j + n + 1);
      const Quad nr = -pi * theta / (n + 1), ni = pr * theta / (n + 1);
      pr = nr;
      pi = ni;
    }
  }
  return {re, im};
}

TEST(BernsteinPhaseMoments, ContainTheQuadIntegralsForThetaUpToTen) {
  double widest = 0.0;
  std::uint32_t most_terms = 0;
  for (int step = -40; step <= 40; ++step) {
    const double a = step / 4.0;
    // Interval series lose ~|θ| e^|θ| times the width: keep intervals narrow at |θ| = 10.
    for (double width : {0.0, 1e-6, std::fabs(a) <= 2.0 ? 0.01 : 1e-7}) {
      const double b = a + width;
      // The tolerance bounds the radius, so an interval of θ needs one above
      // the moments' own variation over it.
      const BernsteinPhaseMoments m = BernsteinPhaseMoments::make(a, b, width == 0.0 ? 1e-9 : 1.0);
      ASSERT_EQ(m.valid, 1u) << a << " " << width;
      most_terms = std::max(most_terms, m.terms);
      for (double theta : {a, b, 0.5 * (a + b)}) {
        Quad sum_re = 0, sum_im = 0;
        for (int i = 0; i < 8; ++i) {
          const auto [re, im] = quad_moment(i, theta);
          ASSERT_TRUE(contains(m.moments[i].re, re)) << "theta " << theta << " i " << i;
          ASSERT_TRUE(contains(m.moments[i].im, im)) << "theta " << theta << " i " << i;
          sum_re += re;
          sum_im += im;
          if (width == 0.0) widest = std::max(widest, m.moments[i].re.hi - m.moments[i].re.lo);
        }
        // The Bernstein basis sums to 1: Σ M_i = (e^{iθ} - 1) / (iθ).
        if (theta != 0.0) {
          EXPECT_LT(fabsq(sum_re - sinq(theta) / theta), Quad(1e-25));
          EXPECT_LT(fabsq(sum_im - (1 - cosq(theta)) / theta), Quad(1e-25));
        }
      }
    }
  }
  EXPECT_LE(widest, 2e-9);
  EXPECT_LT(most_terms, 128u);
}

TEST(BernsteinPhaseMoments, EdgesAndRefusals) {
  const BernsteinPhaseMoments zero = BernsteinPhaseMoments::make(0.0, -0.0, 1e-12);
  EXPECT_EQ(zero.valid, 1u);
  EXPECT_EQ(zero.terms, 0u);
  for (const ComplexInterval& m : zero.moments) {
    EXPECT_EQ(m.re, Interval::point(0.125));
    EXPECT_EQ(m.im, (Interval{0.0, 0.0}));
  }
  // The moments vary by about 0.006 over [-0.1, 0.1]: a radius of 1e-12 is
  // out of reach there, 0.05 is met within a few terms.
  EXPECT_EQ(BernsteinPhaseMoments::make(-0.1, 0.1, 1e-12).valid, 0u);
  const BernsteinPhaseMoments symmetric = BernsteinPhaseMoments::make(-0.1, 0.1, 0.05);
  ASSERT_EQ(symmetric.valid, 1u);
  EXPECT_GE(symmetric.terms, 1u);
  EXPECT_LT(symmetric.terms, 20u);
  Interval total_re{0.0, 0.0}, total_im{0.0, 0.0};
  for (int i = 0; i < 8; ++i) {
    for (double theta : {-0.1, 0.1}) {
      const auto [re, im] = quad_moment(i, theta);
      EXPECT_TRUE(contains(symmetric.moments[i].re, re));
      EXPECT_TRUE(contains(symmetric.moments[i].im, im));
    }
    total_re = Interval::add(total_re, symmetric.moments[i].re);
    total_im = Interval::add(total_im, symmetric.moments[i].im);
  }
  EXPECT_TRUE(contains(total_re, sinq(Quad(0.1)) / Quad(0.1)));
  EXPECT_TRUE(contains(total_im, (1 - cosq(Quad(0.1))) / Quad(0.1)));
  const BernsteinPhaseMoments at1 = BernsteinPhaseMoments::make(1.0, 1.0, 1e-12);
  ASSERT_EQ(at1.valid, 1u);
  Interval sum_re{0.0, 0.0}, sum_im{0.0, 0.0};
  for (const ComplexInterval& m : at1.moments) {
    sum_re = Interval::add(sum_re, m.re);
    sum_im = Interval::add(sum_im, m.im);
  }
  EXPECT_TRUE(contains(sum_re, sinq(1)));
  EXPECT_TRUE(contains(sum_im, 1 - cosq(1)));

  const struct {
    const char* what;
    double a, b, tolerance;
    std::uint32_t terms;
  } refused[] = {
      {"tolerance 0", 0.0, 1.0, 0.0, 0},       {"tolerance NaN", 0.0, 1.0, kNaN, 0},
      {"tolerance inf", 0.0, 1.0, kInf, 0},    {"negative tolerance", 0.0, 1.0, -1e-9, 0},
      {"a infinite", -kInf, 1.0, 1e-9, 0},     {"b NaN", 0.0, kNaN, 1e-9, 0},
      {"theta 200", 0.0, 200.0, 1e-9, 128},    {"below the rounding noise", 0.5, 0.5, 1e-300, 128},
  };
  for (const auto& r : refused) {
    const BernsteinPhaseMoments m = BernsteinPhaseMoments::make(r.a, r.b, r.tolerance);
    EXPECT_EQ(m.valid, 0u) << r.what;
    EXPECT_EQ(m.terms, r.terms) << r.what;
  }
  // A subnormal tolerance is accepted (it just cannot be met).
  EXPECT_EQ(BernsteinPhaseMoments::make(0.5, 0.5, 5e-324).terms, 128u);
}

}  // namespace
}  // namespace corvina::dsp
