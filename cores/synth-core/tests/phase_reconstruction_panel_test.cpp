// Panel weights against exact rational integrals, and the small certified
// panel helpers of the completion.
#include <gmp.h>
#include <gtest/gtest.h>
#include <quadmath.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dsp/numerics/float_bits.hpp"
#include "support/reconstruction_fixture.hpp"
#include "synth/phase_reconstruction/integration/affine/carrier_records.hpp"
#include "synth/phase_reconstruction/integration/mixture/derivative_anchors.hpp"
#include "synth/phase_reconstruction/integration/mixture/panel.hpp"

namespace corvina::synth {
namespace {

// The smallest positive double, 2^-1074, and so the least step that outward rounding can take from
// 0.
constexpr double kEta = 0x1p-1074;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The exact integral of B_k over [t0, t1]: B_k expanded in powers of t.
void exact_weight(mpq_t out, int k, double t0, double t1) {
  // The binomials C(7, k), so k must lie in 0 to 7. The caller must have initialised out, which is
  // overwritten here.
  static constexpr int kBinom7[] = {1, 7, 21, 35, 35, 21, 7, 1};
  mpq_t a, b, pa, pb, term;
  mpq_inits(a, b, pa, pb, term, nullptr);
  // Exact, since each finite double is a rational number. Nothing is rounded from here to the
  // comparison in holds.
  mpq_set_d(a, t0);
  mpq_set_d(b, t1);
  mpq_set_ui(out, 0, 1);
  // B_k = C(7,k) sum_m C(7-k, m) (-1)^m t^(k+m)
  for (int m = 0; m <= 7 - k; ++m) {
    // t^(k+m) integrates to t^p / p. For k = 7 there is one term, m = 0 with p = 8, giving (t1^8 -
    // t0^8) / 8, which is 1/8 over [0, 1].
    const int p = k + m + 1;
    mpq_set_ui(pa, 1, 1);
    mpq_set_ui(pb, 1, 1);
    for (int e = 0; e < p; ++e) {
      mpq_mul(pa, pa, a);
      mpq_mul(pb, pb, b);
    }
    mpq_sub(term, pb, pa);
    int binom = 1;
    // Builds C(7-k, m) factor by factor. Each division comes out even, because each partial result
    // is itself a binomial. For k = 3, m = 2: 1 * 4 / 1 = 4, then 4 * 3 / 2 = 6.
    for (int e = 0; e < m; ++e) binom = binom * (7 - k - e) / (e + 1);
    mpq_t f;
    mpq_init(f);
    mpq_set_si(f, (m % 2 ? -1 : 1) * kBinom7[k] * binom, p);
    mpq_mul(term, term, f);
    mpq_add(out, out, term);
    mpq_clear(f);
  }
  mpq_clears(a, b, pa, pb, term, nullptr);
}

// Whether q lies in [v.lo, v.hi], ends included, compared without rounding. Both ends must be
// finite, since GMP has no rational for infinity or NaN.
bool holds(Interval v, const mpq_t q) {
  mpq_t lo, hi;
  mpq_inits(lo, hi, nullptr);
  mpq_set_d(lo, v.lo);
  mpq_set_d(hi, v.hi);
  const bool ok = mpq_cmp(lo, q) <= 0 && mpq_cmp(hi, q) >= 0;
  mpq_clears(lo, hi, nullptr);
  return ok;
}

TEST(PanelWeights, UnitPanelEmptyPanelAndHalves) {
  // Each B_k integrates to 1/8 over the whole unit interval, and this panel must give that exact
  // point, not a widened interval.
  for (const Interval& w : panel_weights(0.0, 1.0).w) EXPECT_EQ(w, (Interval{0.125, 0.125}));
  for (const Interval& w : panel_weights(0.5, 0.5).w) EXPECT_TRUE(w.is_zero());
  const PanelWeights left = panel_weights(0.0, 0.5);
  const PanelWeights right = panel_weights(0.5, 1.0);
  // W_0 over [0, 1/2] is the integral of (1 - t)^7, which is (1 - 2^-8) / 8 = 255/2048, a number
  // that a double holds exactly.
  EXPECT_LE(left.w[0].lo, (1.0 - 0x1p-8) / 8.0);
  EXPECT_GE(left.w[0].hi, (1.0 - 0x1p-8) / 8.0);
  // The eight B_k add up to 1 at every t, so the weights of a panel add up to its width, here 0.5.
  Interval sum{0.0, 0.0};
  for (int k = 0; k < 8; ++k) {
    sum = Interval::add(sum, left.w[k]);
    // Mirrors: W_k of one overlaps W_(7-k) of the other, both a few units wide.
    EXPECT_LE(left.w[k].lo, right.w[7 - k].hi) << k;
    EXPECT_GE(left.w[k].hi, right.w[7 - k].lo) << k;
    EXPECT_LT(left.w[k].hi - left.w[k].lo, 1e-15) << k;
  }
  EXPECT_LE(sum.lo, 0.5);
  EXPECT_GE(sum.hi, 0.5);
}

TEST(PanelWeights, RandomPanelsHoldTheirRationalIntegrals) {
  std::mt19937_64 rng(125);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  mpq_t exact;
  mpq_init(exact);
  for (int trial = 0; trial < 2000; ++trial) {
    double t0 = unit(rng), t1 = unit(rng);
    // With reversed ends the exact integral would be negative, so the ends are put in order first.
    if (t0 > t1) std::swap(t0, t1);
    // Of every ten trials one starts at 0, one ends at 1 and one is a single unit wide. In the
    // last kind t1^p - t0^p cancels almost completely, the hardest case for floating point. t0 is
    // below 1, so next_up(t0) stays inside [0, 1].
    if (trial % 10 == 0) t0 = 0.0;
    if (trial % 10 == 1) t1 = 1.0;
    if (trial % 10 == 2) t1 = dsp::next_up(t0);
    const PanelWeights w = panel_weights(t0, t1);
    for (int k = 0; k < 8; ++k) {
      exact_weight(exact, k, t0, t1);
      ASSERT_TRUE(holds(w.w[k], exact)) << trial << " " << k << " " << t0 << " " << t1;
      // Outward rounding must not push a weight out of the range [0, 1/8] that holds for panels
      // inside the unit interval.
      EXPECT_GE(w.w[k].lo, 0.0);
      EXPECT_LE(w.w[k].hi, 0.125);
    }
  }
  mpq_clear(exact);
  // Outside [0, 1] or with NaN ends the weights stay inside [0, 1/8].
  for (auto [a, b] : {std::pair{-3.0, 0.5}, std::pair{0.25, 7.0}, std::pair{std::nan(""), 0.5}}) {
    for (const Interval& v : panel_weights(a, b).w) {
      EXPECT_GE(v.lo, 0.0);
      EXPECT_LE(v.hi, 0.125);
    }
  }
}

TEST(PanelBounds, ToleranceTailsAndWidening) {
  // A weight that may be 0 gets a tolerance below 0, which no radius can meet. The full weight 1/8
  // gets the target itself, rounded down by a relative 1e-15 at most.
  EXPECT_LT(panel_tolerance({0.0, 0.125}, 1e-9), 0.0);
  EXPECT_LE(panel_tolerance({0.125, 0.125}, 1e-9), 1e-9);
  EXPECT_GT(panel_tolerance({0.125, 0.125}, 1e-9), 1e-9 * (1 - 1e-15));
  // A NaN becomes minus infinity instead of spreading, so a radius compared with this tolerance
  // fails.
  EXPECT_EQ(panel_tolerance({std::nan(""), 0.1}, 1.0), -kInf);

  MomentSet zero{};
  // Even a zero product steps up by one unit.
  EXPECT_EQ(tail_bounds(zero, 0.0)[3], kEta);
  MomentSet w{};
  w.fill({0.01, 0.02});
  // The upper end of the weight counts: 0.02 * 3 = 0.06.
  EXPECT_GE(tail_bounds(w, 3.0)[0], 0.06);
  // A NaN becomes an infinite bound, which widen_by_tails refuses, as the kInf case below shows.
  EXPECT_EQ(tail_bounds(w, std::nan(""))[5], kInf);

  MomentSet r{};
  r.fill({1.0, 2.0});
  MomentValues t{};
  t.fill(0.0);
  // -0.0 is not less than zero and passes, while -kEta, the negative number nearest to zero, is
  // refused further down.
  t[2] = -0.0;
  MomentSet copy = r;
  const auto widened = widen_by_tails(copy, t);
  ASSERT_TRUE(widened);
  // A zero tail still moves the end outward, below 1.0.
  EXPECT_LT((*widened)[2].lo, 1.0);
  t[4] = -kEta;
  MomentSet copy2 = r;
  EXPECT_FALSE(widen_by_tails(copy2, t));
  t[4] = kInf;
  EXPECT_FALSE(widen_by_tails(copy2, t));

  MomentSet m{};
  m[0] = {1.0, 1.0};
  m[1] = {-kInf, 1.0};
  m[2] = {-1.0, 3.0};
  const MomentValues radii = moment_radii(m);
  // The subtraction steps outward even when exact, so a point has the
  // smallest positive radius rather than 0.
  EXPECT_EQ(radii[0], kEta);
  EXPECT_EQ(radii[1], kInf);
  EXPECT_GE(radii[2], 2.0);
  EXPECT_EQ(moment_midpoints(m)[2], 1.0);
  // m[1] reaches to minus infinity and has no finite midpoint; one such moment fails the whole
  // set.
  EXPECT_FALSE(finite_midpoints(moment_midpoints(m)));
  MomentValues fine{};
  EXPECT_TRUE(finite_midpoints(fine));
}

// A panel has to pass three tests: its radii against the cap, the number admitted against the
// limit, and the running sums against the total. A refused panel leaves the budget as it was.
TEST(BoundaryBudget, CapTotalAndLimit) {
  MomentSet panel{};
  panel.fill({-0.25, 0.25});
  const double radius = moment_radii(panel)[0];  // 0.25 stepped up once
  EXPECT_GT(radius, 0.25);
  BoundaryBudget budget;
  budget.total = 1.0;
  budget.cap = dsp::next_down(radius);  // the radius is the cap plus one unit
  budget.limit = 3;
  EXPECT_FALSE(BoundaryBudget::admit(budget, panel));
  EXPECT_EQ(budget.admitted, 0u);
  EXPECT_EQ(budget.spent[3], 0.0);
  budget.cap = radius;  // exactly the cap
  EXPECT_TRUE(BoundaryBudget::admit(budget, panel));
  EXPECT_EQ(budget.admitted, 1u);
  EXPECT_GE(budget.spent[0], radius);
  const double spent = budget.spent[5];
  // One infinite moment refuses the whole panel, and the moments before it are not charged either.
  MomentSet bad = panel;
  bad[6] = {0.0, kInf};
  EXPECT_FALSE(BoundaryBudget::admit(budget, bad));
  EXPECT_EQ(budget.spent[5], spent);
  // These two bring admitted to the limit of 3 with about 0.75 of the total 1.0 spent. The refusal
  // of the all-zero panel next therefore comes from the limit and not from the total.
  EXPECT_TRUE(BoundaryBudget::admit(budget, panel));
  EXPECT_TRUE(BoundaryBudget::admit(budget, panel));
  MomentSet tiny{};
  EXPECT_FALSE(BoundaryBudget::admit(budget, tiny));  // the limit is reached
  EXPECT_EQ(budget.admitted, 3u);

  // One panel of about 0.25 fits in 0.3, and a second would bring the sum to about 0.5. The cap
  // and the limit of 10 would both let it through.
  BoundaryBudget small;
  small.total = 0.3;
  small.cap = radius;
  small.limit = 10;
  EXPECT_TRUE(BoundaryBudget::admit(small, panel));
  EXPECT_FALSE(BoundaryBudget::admit(small, panel));  // spent would pass total
  EXPECT_EQ(small.admitted, 1u);
  // Index 8 is one past the eight moments and must abort. The death test runs the call in a child
  // process, so this one goes on.
  EXPECT_DEATH(BoundaryBudget::spent_after(small, {}, 8), "index out of bounds: the len is 8");
}

TEST(PanelTailBound, BoundsTheExactExpression) {
  std::mt19937_64 rng(127);
  std::uniform_real_distribution<double> u(-2.0, 2.0), pos(0.0, 1.0);
  using Quad = __float128;
  for (int trial = 0; trial < 2000; ++trial) {
    double a0 = u(rng), a1 = u(rng);
    if (a0 > a1) std::swap(a0, a1);
    const double ea = pos(rng) * 1e-6, p = pos(rng) * 3, q = pos(rng) * 1e-9, k = pos(rng);
    const Interval x{-pos(rng) * 1e-3, pos(rng) * 1e-3};
    const auto bound = panel_tail_bound({a0, a1}, {0.0, ea}, p, q, x, k);
    ASSERT_TRUE(bound);
    const Quad mag_a = fmaxq(fabsq(a0), fabsq(a1));
    const Quad top_x = x.hi;  // the upper end of q + k X
    const Quad pq = static_cast<Quad>(p) + q;
    // Four parts: the amplitude error on p + q, the largest amplitude on q + k X, a relative
    // rounding of 2^-53 on the largest product, and 2^-1074 for underflow.
    const Quad exact = ea * pq + mag_a * (q + k * top_x) + (mag_a + ea) * pq * static_cast<Quad>(0x1p-53) + static_cast<Quad>(0x1p-1074);
    EXPECT_GE(static_cast<Quad>(*bound), exact) << trial;
    // The bound has to be close as well as valid, so one that is needlessly wide fails here.
    EXPECT_LE(static_cast<Quad>(*bound), exact * (1 + static_cast<Quad>(1e-12)) + static_cast<Quad>(1e-300)) << trial;
  }
  // A straddling amplitude takes the larger magnitude.
  EXPECT_EQ(panel_tail_bound({-3.0, 1.0}, {0.0, 0.0}, 1.0, 0.5, {0.0, 0.0}, 0.0),
            panel_tail_bound({0.0, 3.0}, {0.0, 0.0}, 1.0, 0.5, {0.0, 0.0}, 0.0));
  EXPECT_FALSE(panel_tail_bound({0.0, 1.0}, {0.0, 0.0}, std::nan(""), 0.0, {0.0, 0.0}, 0.0));
  // 1e308 + 1e308 overflows to infinity. Like the NaN above, it gives no bound at all rather than
  // an unusable one.
  EXPECT_FALSE(panel_tail_bound({0.0, 1.0}, {0.0, 0.0}, 1e308, 1e308, {0.0, 0.0}, 0.0));
}


// A three-harmonic waveform: its binary128 Taylor coefficients at any phase
// and a scale that bounds the order-24 one everywhere.
struct TrigWave {
  std::array<double, 3> a{0.6, -0.25, 0.1};
  std::array<double, 3> b{0.3, 0.2, -0.05};
  // The k-th derivative of cos(w phi) is w^k cos(w phi + k pi / 2), and the sine behaves alike, so
  // each derivative adds a quarter turn. Dividing by k! gives the coefficient. For k = 1 the
  // cosine becomes -w sin(w phi).
  __float128 coefficient(int k, __float128 phi) const {
    const __float128 pi2 = 2 * acosq(static_cast<__float128>(-1));
    __float128 sum = 0, fact = 1;
    for (int i = 2; i <= k; ++i) fact *= i;
    for (int h = 1; h <= 3; ++h) {
      const __float128 w = pi2 * h;
      const __float128 arg = w * phi + k * acosq(static_cast<__float128>(-1)) / 2;
      sum += powq(w, k) * (a[h - 1] * cosq(arg) + b[h - 1] * sinq(arg));
    }
    return sum / fact;
  }
  // Sine and cosine are at most 1 in size, so the sum of (|a| + |b|) w^24 / 24! holds at any
  // phase. The factor 1 + 1e-15 and next_up make up for the cast to double, which may round down.
  double scale() const {
    __float128 r = 0, fact = 1;
    for (int i = 2; i <= 24; ++i) fact *= i;
    for (int h = 1; h <= 3; ++h) r += (fabsq(a[h - 1]) + fabsq(b[h - 1])) * powq(2 * acosq(static_cast<__float128>(-1)) * h, 24) / fact;
    return dsp::next_up(static_cast<double>(r) * (1 + 1e-15));
  }
};

TaylorCoefficients25 quad_expansion(const TrigWave& wave, double phi) {
  TaylorCoefficients25 c{};
  for (int k = 0; k < 25; ++k) {
    const double v = static_cast<double>(wave.coefficient(k, phi));
    // The cast to double is off by at most half a unit, so two units each way enclose the
    // binary128 value.
    c[k] = {dsp::next_down(dsp::next_down(v)), dsp::next_up(dsp::next_up(v))};
  }
  return c;
}

TEST(DerivativeAnchors, ShiftsHoldTheQuadExpansionAtTheNewPoint) {
  const TrigWave wave;
  FrameRecord frame;
  // Nonzero bounds matter: a frame whose bounds[0] is 0 counts as silent, and its shift is all
  // zeros.
  frame.bounds.fill(1.0);
  frame.scale = wave.scale();
  std::mt19937_64 rng(126);
  std::uniform_real_distribution<double> phase(0.0, 1.0), offset(-0.02, 0.02);
  for (int trial = 0; trial < 200; ++trial) {
    DerivativeAnchors anchors;
    const double centre = phase(rng);
    ASSERT_TRUE(DerivativeAnchors::store(anchors, frame, Interval::point(centre), quad_expansion(wave, centre)));
    const double x = centre + offset(rng);
    const auto shifted = DerivativeAnchors::shift(anchors, frame, Interval::point(x));
    ASSERT_TRUE(shifted);
    // x was rounded when centre and offset were added, so the offset is taken back from x and not
    // from the random number.
    const __float128 h = static_cast<__float128>(x) - centre;  // the exact offset
    for (int j = 0; j < 25; ++j) {
      const __float128 exact = wave.coefficient(j, static_cast<__float128>(centre) + h);
      EXPECT_LE(static_cast<__float128>((*shifted)[j].lo), exact) << trial << " " << j;
      EXPECT_GE(static_cast<__float128>((*shifted)[j].hi), exact) << trial << " " << j;
    }
  }
}

TEST(DerivativeAnchors, OwnCentreReplacementSilentFramesAndRefusals) {
  const TrigWave wave;
  // Six records with equal contents. The anchors tell them apart by address, so they have to stay
  // in place while anchors is used.
  std::array<FrameRecord, 6> frames;
  for (FrameRecord& f : frames) {
    f.bounds.fill(1.0);
    f.scale = wave.scale();
  }
  const TaylorCoefficients25 c = quad_expansion(wave, 0.3);
  DerivativeAnchors anchors;
  ASSERT_TRUE(DerivativeAnchors::store(anchors, frames[0], {0.3, 0.3}, c));
  const auto own = DerivativeAnchors::shift(anchors, frames[0], {0.3, 0.3});
  ASSERT_TRUE(own);
  // h = [0, 0]: every power of |h| vanishes, so only the last coefficient
  // takes the scale.
  for (int j = 0; j < 24; ++j) EXPECT_EQ((*own)[j], c[j]) << j;
  EXPECT_EQ((*own)[24], (Interval{-frames[0].scale, frames[0].scale}));

  // There are four entries, filled in turn. Frames 0 to 3 take entries 0 to 3, frame 4 overwrites
  // entry 0 and frame 5 entry 1, which leaves replace at 2.
  for (int i = 1; i < 6; ++i) ASSERT_TRUE(DerivativeAnchors::store(anchors, frames[i], {0.3, 0.3}, c));
  EXPECT_EQ(anchors.entries[0].frame, &frames[4]);
  EXPECT_EQ(anchors.entries[1].frame, &frames[5]);
  EXPECT_EQ(anchors.entries[2].frame, &frames[2]);
  EXPECT_EQ(anchors.replace, 2u);
  // Frame 0 lost its entry to frame 4, so there is nothing left to shift.
  EXPECT_FALSE(DerivativeAnchors::shift(anchors, frames[0], {0.3, 0.3}));
  // A frame already held is updated in its own entry, and replace doesn't move; otherwise one
  // frame could take up two entries.
  ASSERT_TRUE(DerivativeAnchors::store(anchors, frames[3], {0.5, 0.5}, c));
  EXPECT_EQ(anchors.entries[3].centre, 0.5);
  EXPECT_EQ(anchors.replace, 2u);

  FrameRecord silent = frames[0];
  // A zero here makes the frame silent, so the shift returns zeros although the stored
  // coefficients are not zero.
  silent.bounds[0] = 0.0;
  DerivativeAnchors quiet;
  ASSERT_TRUE(DerivativeAnchors::store(quiet, silent, {0.1, 0.1}, c));
  const auto zeros = DerivativeAnchors::shift(quiet, silent, {0.2, 0.2});
  ASSERT_TRUE(zeros);
  for (const Interval& z : *zeros) EXPECT_TRUE(z.is_zero());

  FrameRecord negative = frames[1];
  DerivativeAnchors held;
  ASSERT_TRUE(DerivativeAnchors::store(held, negative, {0.1, 0.1}, c));
  // The frame was stored while its scale was valid. Changing the scale afterwards must make a
  // shift fail as well as a new store, so the record has to be checked again on use.
  negative.scale = -1.0;
  EXPECT_FALSE(DerivativeAnchors::store(held, negative, {0.1, 0.1}, c));
  EXPECT_FALSE(DerivativeAnchors::shift(held, negative, {0.1, 0.1}));
  // The scale is put right again, so that the negative bound alone causes the refusal.
  negative.scale = 1.0;
  negative.bounds[7] = -1.0;
  EXPECT_FALSE(DerivativeAnchors::store(held, negative, {0.1, 0.1}, c));
  TaylorCoefficients25 broken = c;
  // One infinite end, in the last of the 25 coefficients, is enough to refuse the expansion.
  broken[24].hi = INFINITY;
  EXPECT_FALSE(DerivativeAnchors::store(held, frames[1], {0.1, 0.1}, broken));
  EXPECT_FALSE(DerivativeAnchors::store(held, frames[1], {std::nan(""), 0.1}, c));
  EXPECT_FALSE(DerivativeAnchors::shift(held, frames[1], {0.1, INFINITY}));
}


TEST(AffineCarrierRecords, ErrorTargetsAreLowerBoundsAndUsableOnlyWhenPositive) {
  using Quad = __float128;
  std::mt19937_64 rng(140);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 500; ++trial) {
    PhaseMixtureBudget budget;
    budget.accuracy_target = 1e-9 + unit(rng) * 1e-5;
    budget.boundary_fraction = 0.01 + unit(rng) * 0.98;
    budget.boundary_panel_limit = 1 + rng() % 1000;
    // The target splits into target * (1 - fraction) for the interior and target * fraction for
    // the boundary, the latter shared evenly among the allowed panels. A target of 1e-6, fraction
    // 0.25 and limit 64 give 7.5e-7, 2.5e-7 and about 3.9e-9.
    const ErrorTargets t = ErrorTargets::from_limits(CarrierLimits::of(budget));
    ASSERT_TRUE(t.usable());
    const Quad target = budget.accuracy_target, fraction = budget.boundary_fraction;
    const Quad interior = target * (1 - fraction), boundary = target * fraction;
    // The shares are rounded down, so that together they can't exceed the target; the paired
    // checks keep the loss within a relative 1e-15.
    EXPECT_LE(static_cast<Quad>(t.interior), interior);
    EXPECT_GE(static_cast<Quad>(t.interior), interior * (1 - static_cast<Quad>(1e-15)));
    EXPECT_LE(static_cast<Quad>(t.boundary), boundary);
    EXPECT_GE(static_cast<Quad>(t.boundary), boundary * (1 - static_cast<Quad>(1e-15)));
    EXPECT_LE(static_cast<Quad>(t.per_boundary_panel), boundary / budget.boundary_panel_limit);
    EXPECT_GE(static_cast<Quad>(t.per_boundary_panel), boundary / budget.boundary_panel_limit * (1 - static_cast<Quad>(1e-15)));
  }
  const CarrierLimits defaults = CarrierLimits::of(PhaseMixtureBudget{});
  EXPECT_EQ(defaults.accuracy_target, 3.75e-7);
  EXPECT_EQ(defaults.boundary_panel_limit, 64u);
  EXPECT_EQ(defaults.maximum_depth, 32);
  struct Bad {
    double target, fraction;
    std::uint32_t limit;
  };
  // Each entry spoils one value. Fraction 0 leaves nothing for the boundary and 1 nothing for the
  // interior, limit 0 would divide by zero, and a target has to be positive and not NaN.
  for (const Bad& b : {Bad{1e-6, 0.0, 64}, Bad{1e-6, 1.0, 64}, Bad{1e-6, 0.25, 0}, Bad{std::nan(""), 0.25, 64},
                       Bad{-1e-6, 0.25, 64}, Bad{0.0, 0.25, 64}}) {
    CarrierLimits l = defaults;
    l.accuracy_target = b.target;
    l.boundary_fraction = b.fraction;
    l.boundary_panel_limit = b.limit;
    EXPECT_FALSE(ErrorTargets::from_limits(l).usable()) << b.target << " " << b.fraction << " " << b.limit;
  }
  AffineCarrierOutcome outcome;
  EXPECT_FALSE(outcome.applicable());
  outcome.result = SampleMoments{};
  EXPECT_TRUE(outcome.applicable());
}


// Frames of three harmonics, their waveform read per turn of phase.
struct TaylorFrames {
  std::array<std::vector<dsp::HarmonicAmplitude>, 4> amplitudes;
  std::vector<dsp::HarmonicFactors> factors;
  std::array<FrameRecord, 4> frames;
  explicit TaylorFrames(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // The two doubles are neighbours with pi between them, so w encloses 2 pi.
    const Interval w = Interval::mul(Interval::point(2.0), Interval{3.141592653589793, 3.1415926535897936});
    for (std::size_t k = 1; k <= 3; ++k) {
      dsp::HarmonicFactors f{};
      const Interval kw = Interval::mul(Interval::point(static_cast<double>(k)), w);
      const Interval kw2 = Interval::mul(kw, kw);
      f[0] = kw;
      // The step from coefficient j - 1 to j + 1, without its sign: two derivatives bring kw^2,
      // and the factorial grows by j (j + 1). For j = 1 that is kw^2 / 2, while f[0] = kw is the
      // step from coefficient 0 to 1.
      for (std::size_t j = 1; j < 24; ++j) f[j] = Interval::div(kw2, Interval::point(static_cast<double>(j * (j + 1))));
      factors.push_back(f);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t k = 0; k < 3; ++k) amplitudes[i].push_back({u(rng) / (k + 1), u(rng) / (k + 1)});
      dsp::PeriodicTaylorSource& t = frames[i].taylor;
      t.amplitudes = amplitudes[i];
      t.factors = factors;
      t.order_bounds.fill(1e300);
      t.slope_lo = t.slope_hi = 9.0;
    }
  }
  // Coefficient n of sum_k 2 Re(a_k e^{i 2 pi k p}) in powers of the offset in turns.
  __float128 coefficient(std::size_t frame, __float128 p, int n) const {
    return testfix::harmonic_taylor_coefficient(amplitudes[frame], p, n);
  }
};

TEST(CellTaylors, SlotsHoldTheQuadCoefficientsOverThePhase) {
  std::mt19937_64 rng(118);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 40; ++trial) {
    const TaylorFrames f(rng);
    const std::array<const FrameRecord*, 4> refs{&f.frames[0], &f.frames[1], &f.frames[2], &f.frames[3]};
    // Runs through 1 to 4. Slots from m on must stay empty even though refs has a frame for them.
    const std::uint64_t m = 1 + trial % 4;
    const double p = unit(rng);
    // Even trials pass a phase interval 1e-7 wide, whose slots must hold the coefficients at both
    // ends; odd trials pass a single point.
    const double q = trial % 2 ? p : p + 1e-7;
    const CellTaylorSlots slots = prepare_cell_taylors(refs, m, {p, q});
    for (std::uint64_t i = 0; i < 4; ++i) {
      ASSERT_EQ(slots.slots[i].has_value(), i < m) << trial << " " << i;
      if (i >= m) continue;
      for (int n = 0; n < 25; ++n)
        for (double at : {p, q}) {
          const __float128 exact = f.coefficient(i, at, n);
          EXPECT_LE(static_cast<__float128>((*slots.slots[i])[n].lo), exact) << trial << " " << i << " " << n;
          EXPECT_GE(static_cast<__float128>((*slots.slots[i])[n].hi), exact) << trial << " " << i << " " << n;
        }
    }
  }
  const TaylorFrames f(rng);
  const std::array<const FrameRecord*, 4> refs{&f.frames[0], nullptr, nullptr, nullptr};
  // A count of 0 or above 4 gives empty slots and no abort, although three of the frames are null.
  for (std::uint64_t m : {0u, 5u, 17u})
    for (const auto& slot : prepare_cell_taylors(refs, m, {0.25, 0.25}).slots) EXPECT_FALSE(slot.has_value());
  // A count of 2 promises two frames, but refs[1] is null, which aborts instead of giving an empty
  // slot.
  EXPECT_DEATH(prepare_cell_taylors(refs, 2, {0.25, 0.25}), "cell taylor frame is present");
}

}  // namespace
}  // namespace corvina::synth
