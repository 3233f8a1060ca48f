/*
 * Checks two enclosures against quad-precision values. CellTaylor::shift_bounds takes a degree 7
 * cell polynomial and an offset interval within [0, 1], and must contain the coefficients of the
 * polynomial re-expanded at the offsets inside it. TaylorEnclosure::build bounds the tail from
 * order 24 of g(t) = F1·…·Fm·P(W(t)) at reach x by trying power-of-two radii above x; when the
 * degrees alone rule out a tail it returns zero without a search. A TailPowerCache holds values
 * for one reach and can be handed from one build to the next.
 */
#include "dsp/periodic/cell_taylor/bounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "quad_reference.hpp"

namespace corvina::dsp {
namespace {

using testref::contains;
using testref::Quad;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Outer = std::array<Interval, 8>;

TEST(CellTaylorShift, ContainsTheShiftedCoefficientsForEveryOffset) {
  std::mt19937_64 rng(160);
  std::uniform_real_distribution<double> u(-1.0, 1.0), unit(0.0, 1.0);
  double widest = 0.0;
  for (int trial = 0; trial < 2000; ++trial) {
    CellPolynomial p;
    for (double& c : p.c) c = trial % 5 == 0 && unit(rng) < 0.3 ? 0.0 : u(rng);
    double a = unit(rng), b = unit(rng);
    if (a > b) std::swap(a, b);
    if (trial % 7 == 0) b = a;  // a point offset
    const CellTaylorBounds got = CellTaylor::shift_bounds(p, a, b);
    ASSERT_EQ(got.ok, 1u);
    for (double tau : {a, b, a + (b - a) * unit(rng)}) {
      for (int k = 0; k < 8; ++k) {
        // q_k = Σ_{j>=k} c_j C(j, k) τ^(j-k)
        Quad want = 0, binom = 1;
        for (int j = k; j < 8; ++j) {
          // Steps C(j-1, k) to C(j, k): for k = 2 the values run 1, then 1·3/1 = 3, then 3·4/2 =
          // 6.
          if (j > k) binom = binom * j / (j - k);
          want += static_cast<Quad>(p.c[j]) * binom * powq(tau, j - k);
        }
        ASSERT_TRUE(contains(got.q[k], want)) << "trial " << trial << " k " << k << " tau " << tau;
      }
    }
    // Guards against enclosures that are right but useless. With |c_j| <= 1 and an offset width
    // below 0.01, q_0 itself varies by less than 0.01·(1 + 2 + … + 7) = 0.28.
    if (b - a < 0.01) widest = std::max(widest, got.q[0].hi - got.q[0].lo);
  }
  EXPECT_LT(widest, 0.5);
}

TEST(CellTaylorShift, ExactAtZeroAndRefusals) {
  CellPolynomial p{{0.1, -0.2, 0.3, -0.4, 0.5, -0.6, 0.7, -0.8}};
  const CellTaylorBounds zero = CellTaylor::shift_bounds(p, 0.0, -0.0);
  ASSERT_EQ(zero.ok, 1u);
  // At offset 0 the shift changes nothing, so the result must be the coefficients themselves with
  // no outward rounding, and -0.0 must count as 0.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(zero.q[k], Interval::point(p.c[k]));
  CellPolynomial nan_coefficient = p;
  nan_coefficient.c[3] = kNaN;
  const struct {
    const char* what;
    CellPolynomial p;
    double a, b;
  } refused[] = {
      {"b beyond the cell", p, 0.0, 1.5},
      {"a before the cell", p, -0.25, 0.5},
      {"NaN coefficient", nan_coefficient, 0.0, 0.5},
      {"infinite a", p, -kInf, 0.5},
      {"NaN b", p, 0.0, kNaN},
      {"overflowing result", CellPolynomial{{1e308, 1e308, 1e308, 1e308, 1e308, 1e308, 1e308, 1e308}}, 0.5, 1.0},
  };
  // In the overflow case the eight terms add up to 8e308 at offset 1, above the largest double of
  // about 1.8e308; that must be refused, not returned with ok set.
  for (const auto& c : refused) EXPECT_EQ(CellTaylor::shift_bounds(c.p, c.a, c.b).ok, 0u) << c.what;
}

// g(t) = F1·…·Fm·P(W(t)) in quad, to order 200 (the test series have lower degree).
using QuadSeries = std::vector<Quad>;
// Cutting at order 200 loses nothing here: seven powers of a degree 19 inner series and three
// factors reach 7·19 + 3·19 = 190.
QuadSeries series_mul(const QuadSeries& a, const QuadSeries& b) {
  QuadSeries r(201, 0);
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != 0)
      for (std::size_t j = 0; i + j < r.size() && j < b.size(); ++j) r[i + j] += a[i] * b[j];
  return r;
}

struct Operands {
  Outer outer{};
  Series20 inner{};
  std::vector<Series20> factors;
};

// A point of each coefficient interval, chosen by `pick`.
Quad true_tail(const Operands& o, double x, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto choose = [&](Interval v) { return static_cast<Quad>(v.lo) + (static_cast<Quad>(v.hi) - v.lo) * unit(rng); };
  QuadSeries w(201, 0);
  for (int k = 0; k < 20; ++k) w[k] = choose(o.inner[k]);
  QuadSeries g(201, 0), power(201, 0);
  power[0] = 1;
  // power holds W^k when it is used and is advanced afterwards; it starts as 1 so that the
  // constant outer coefficient enters at order 0 only.
  for (int k = 0; k < 8; ++k) {
    const Quad pk = choose(o.outer[k]);
    for (int n = 0; n < 201; ++n) g[n] += pk * power[n];
    power = series_mul(power, w);
  }
  for (const Series20& f : o.factors) {
    QuadSeries fs(201, 0);
    for (int k = 0; k < 20; ++k) fs[k] = choose(f[k]);
    g = series_mul(g, fs);
  }
  Quad tail = 0;
  for (int n = 24; n < 201; ++n) tail += fabsq(g[n]) * powq(x, n);
  return tail;
}

Interval around(double v, double w) { return {v - w, v + w}; }

TEST(TaylorEnclosure, BoundHoldsAgainstTheQuadTail) {
  std::mt19937_64 rng(1600);
  std::uniform_real_distribution<double> u(-1.0, 1.0), unit(0.0, 1.0);
  int found = 0;
  for (int trial = 0; trial < 150; ++trial) {
    Operands o;
    const double decay = 0.2 + unit(rng);
    for (int k = 0; k < 8; ++k) o.outer[k] = around(u(rng), 1e-9 * unit(rng));
    // Starts at 1 to leave the inner constant at exactly [0, 0], without which build refuses.
    for (int k = 1; k < 20; ++k) o.inner[k] = around(u(rng) * std::pow(decay, k), 1e-12);
    const int m = 1 + trial % 3;
    for (int j = 0; j < m; ++j) {
      Series20 f{};
      for (int k = 0; k < 20; ++k) f[k] = around(u(rng) * std::pow(decay, k), 0.0);
      o.factors.push_back(f);
    }
    if (trial % 4 == 0) o.inner[7] = {0.0, 0.0};
    // x runs from 0.025 up to 1: the mantissa lies in [0.1, 1) and the exponent is -2, -1 or 0.
    const double x = std::ldexp(0.1 + 0.9 * unit(rng), static_cast<int>(trial % 3) - 2);
    const TaylorEnclosure e = TaylorEnclosure::build(o.outer, o.inner, o.factors, x);
    // Refused draws are skipped, and the count after the loop demands over 100 of 150 so that the
    // test can't pass empty.
    if (!e.found) continue;
    ++found;
    ASSERT_GE(e.bound, 0.0);
    const Quad tail = true_tail(o, x, rng);
    ASSERT_GE(static_cast<Quad>(e.bound), tail) << "trial " << trial << " x " << x;
  }
  EXPECT_GT(found, 100);
}

Series20 monomial(std::size_t k, double c) {
  Series20 s{};
  s[k] = Interval::point(c);
  return s;
}

TEST(TaylorEnclosure, ExactCasesAndRefusals) {
  Outer p{};
  for (int k = 0; k <= 4; ++k) p[k] = Interval::point(0.5);
  Series20 w5 = monomial(5, 0.25), w6 = monomial(6, 0.25);
  Series20 f3 = monomial(3, 1.0);
  f3[0] = Interval::point(1.0);
  const std::vector<Series20> one{f3};
  const std::vector<Series20> zero_factor{f3, Series20{}};

  struct Case {
    const char* what;
    TaylorEnclosure got;
    std::uint64_t found;
    bool exact_zero;
  };
  Series20 w_tiny = w6;
  // Even the smallest positive double as upper end must be refused, since the constant has to be
  // exactly zero.
  w_tiny[0] = {0.0, std::numeric_limits<double>::denorm_min()};
  Series20 w_nan = w6;
  w_nan[3].hi = kNaN;
  const std::vector<Series20> four{f3, f3, f3, f3};
  const Case cases[] = {
      {"zero outer", TaylorEnclosure::build(Outer{}, w6, one, 100.0), 1, true},
      {"zero factor", TaylorEnclosure::build(p, w6, zero_factor, 0x1p29), 1, true},
      {"degree 3 + 4*5 = 23 is exact", TaylorEnclosure::build(p, w5, one, 0.5), 1, true},
      {"degree 3 + 4*6 = 27 searches", TaylorEnclosure::build(p, w6, one, 0.5), 1, false},
      {"exact case at x = 2^30", TaylorEnclosure::build(p, w5, one, 0x1p30), 1, true},
      {"search at x = 2^30", TaylorEnclosure::build(p, w6, one, 0x1p30), 0, false},
      {"inner constant not exactly zero", TaylorEnclosure::build(p, w_tiny, one, 0.5), 0, false},
      {"NaN inner end", TaylorEnclosure::build(p, w_nan, one, 0.5), 0, false},
      {"no factor", TaylorEnclosure::build(p, w6, {}, 0.5), 0, false},
      {"four factors", TaylorEnclosure::build(p, w6, four, 0.5), 0, false},
      {"x = 0", TaylorEnclosure::build(p, w6, one, 0.0), 0, false},
      {"x NaN", TaylorEnclosure::build(p, w6, one, kNaN), 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.found, c.found) << c.what;
    if (c.exact_zero) {
      EXPECT_EQ(bits_of(c.got.bound), bits_of(0.0)) << c.what;
      // No radius was evaluated, so the zero came from the operands and not from a search; this is
      // why the exact case holds even at x = 2^30, where the search fails.
      EXPECT_EQ(c.got.evaluations, 0u) << c.what;
    } else if (!c.found) {
      EXPECT_EQ(c.got.evaluations, 0u) << c.what;
    } else {
      EXPECT_GT(c.got.evaluations, 0u) << c.what;
    }
  }
}

// Two factors t^19 give D = 38 > 24 at once: candidates r0, 2 r0, 4 r0
// (capped at 2^30). With c = 2^-38 in 1 + c t^19 the slope crosses 24
// between 4 and 8, so the candidates are 1, 2, 4, 8, 16.
TEST(TaylorEnclosure, CandidateRadiiAndStartRadius) {
  // A constant outer polynomial of 1 removes P(W) from the product, so g is just the two factors.
  Outer one{};
  one[0] = Interval::point(1.0);
  const std::vector<Series20> steep{monomial(19, 1.0), monomial(19, 1.0)};
  // The slope r·g'/g is 2·19·c·r^19 / (1 + c·r^19): at r = 4 the product c·r^19 is 1 and the slope
  // 19, at r = 8 it is 2^19 and the slope almost 38.
  Series20 gentle = monomial(19, 0x1p-38);
  gentle[0] = Interval::point(1.0);
  const std::vector<Series20> crossing{gentle, gentle};
  const struct {
    double x;
    const std::vector<Series20>* factors;
    std::uint32_t evaluations;
  } cases[] = {
      {0.5, &steep, 3},       // r0 = 1: 1, 2, 4
      {1.0, &steep, 3},       // r0 = 2
      {0x1p28, &steep, 2},    // r0 = 2^29: 2^29, 2^30
      {0x1p29, &steep, 1},    // r0 = 2^30 only
      {0.5, &crossing, 5},    // 1, 2, 4, 8, 16
  };
  for (const auto& c : cases) {
    const TaylorEnclosure e = TaylorEnclosure::build(one, Series20{}, *c.factors, c.x);
    EXPECT_EQ(e.evaluations, c.evaluations) << c.x;
    if (c.factors == &steep && c.x <= 1.0) {
      ASSERT_EQ(e.found, 1u) << c.x;
      // All of t^38 lies in the tail, so the true value is x^38.
      EXPECT_GE(static_cast<Quad>(e.bound), powq(c.x, 38)) << c.x;
    }
    if (c.x > 1.0) {
      EXPECT_EQ(e.found, 0u) << c.x;
    }  // ρ^38 overflows at ρ >= 2^29
  }
  // Which radius was used shows in the bound: ρ^38 (x/ρ)^24 / (1 - x/ρ) at the best candidate.
  const TaylorEnclosure at3 = TaylorEnclosure::build(one, Series20{}, steep, 3.0);  // r0 = 4: 4, 8, 16
  ASSERT_EQ(at3.found, 1u);
  // Doubling ρ to 8 multiplies the bound by 2^38·2^-24·(0.25/0.625), about 6554, so the smallest
  // candidate wins and the result must match it within rounding.
  const Quad at4 = powq(4, 38) * powq(Quad(0.75), 24) / Quad(0.25);
  EXPECT_GE(static_cast<Quad>(at3.bound), at4 * (1 - Quad(1e-12)));
  EXPECT_LE(static_cast<Quad>(at3.bound), at4 * (1 + Quad(1e-12)));
}

// The Cauchy estimate sums a geometric series in x/ρ, which converges only for x < ρ; equality
// must fail too.
TEST(TaylorEnclosure, RadiusNotAboveTheReachFails) {
  TaylorEnclosure::Majorants m;
  m.outer[0] = 1.0;
  m.factors[0][19] = 1.0;
  EXPECT_FALSE(TaylorEnclosure::bound_at_radius(2.0, 2.0, m, 1, nullptr).ok);
  EXPECT_FALSE(TaylorEnclosure::bound_at_radius(3.0, 2.0, m, 1, nullptr).ok);
  EXPECT_TRUE(TaylorEnclosure::bound_at_radius(1.0, 2.0, m, 1, nullptr).ok);
}

TEST(TailPowerCache, KeyedToTheFirstReachAndBypassedForOthers) {
  Outer p{};
  for (int k = 0; k < 8; ++k) p[k] = Interval::point(0.3);
  Series20 w{};
  for (int k = 1; k < 20; ++k) w[k] = Interval::point(0.5 / k);
  const std::vector<Series20> f{w};
  TailPowerCache cache;
  const TaylorEnclosure first = TaylorEnclosure::build_with(p, w, f, cache, 0.75);
  const TaylorEnclosure plain = TaylorEnclosure::build(p, w, f, 0.75);
  EXPECT_EQ(first.found, 1u);
  EXPECT_EQ(bits_of(first.bound), bits_of(plain.bound));
  EXPECT_EQ(cache.keyed, 1u);
  EXPECT_EQ(cache.key, bits_of(0.75));
  const TailPowerCache after_first = cache;
  int filled = 0;
  for (const auto& s : cache.slots) filled += s.filled;
  // Starting from an empty cache, each radius tried leaves one filled slot.
  EXPECT_EQ(filled, static_cast<int>(first.evaluations));
  // Another reach: same result as without a cache, cache untouched.
  const TaylorEnclosure other = TaylorEnclosure::build_with(p, w, f, cache, 0.5);
  const TaylorEnclosure other_plain = TaylorEnclosure::build(p, w, f, 0.5);
  EXPECT_EQ(bits_of(other.bound), bits_of(other_plain.bound));
  EXPECT_EQ(other.evaluations, other_plain.evaluations);
  EXPECT_EQ(cache.key, after_first.key);
  for (std::size_t e = 0; e < cache.slots.size(); ++e) {
    EXPECT_EQ(cache.slots[e].filled, after_first.slots[e].filled) << e;
    EXPECT_EQ(cache.slots[e].value, after_first.slots[e].value) << e;
  }
  // The same reach again is served from the slots.
  EXPECT_EQ(bits_of(TaylorEnclosure::build_with(p, w, f, cache, 0.75).bound), bits_of(first.bound));
}

TEST(TailPower24, ContainsTheQuadPowerAndKeepsZero) {
  // A zero input must stay [0, 0], the -0.0 end included, with no outward rounding.
  EXPECT_EQ(tail_power24({0.0, -0.0}), (Interval{0.0, 0.0}));
  for (double h : {0.5, 0.75, 0.999, 1e-3}) {
    const Interval got = tail_power24(Interval::outward(h, h));
    EXPECT_TRUE(contains(got, powq(h, 24))) << h;
  }
}

}  // namespace
}  // namespace corvina::dsp
