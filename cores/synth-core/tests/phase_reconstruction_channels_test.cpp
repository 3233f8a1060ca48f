// Cardinal trajectory, control channels and their product slots, held
// against GMP rationals and binary128 Lagrange interpolants of the nodes.
#include <gmp.h>
#include <gtest/gtest.h>
#include <quadmath.h>

#include <cmath>
#include <random>

#include "dsp/numerics/float_bits.hpp"
#include "synth/phase_reconstruction/integration/controls/control_channels.hpp"

namespace corvina::synth {
namespace {

using Quad = __float128;
// The smallest positive double, 2^-1074, which is the least amount by which a bound around zero
// can be widened.
constexpr double kEta = 0x1p-1074;

// Both ends convert to binary128 without rounding, so the comparison itself adds no error. A NaN
// on either side makes it false.
bool contains(Interval v, Quad q) { return static_cast<Quad>(v.lo) <= q && q <= static_cast<Quad>(v.hi); }

// The binary128 Lagrange interpolant of 20 node values at t (node i at i - 9).
Quad quad_lagrange(const std::array<Quad, 20>& y, Quad t) {
  // Each weight l is 1 at its own node and 0 at the other nineteen. The denominator is simply i -
  // j because the offset of 9 cancels between the two nodes.
  Quad sum = 0;
  for (int i = 0; i < 20; ++i) {
    Quad l = 1;
    for (int j = 0; j < 20; ++j)
      if (j != i) l *= (t - (j - 9)) / static_cast<Quad>(i - j);
    sum += y[i] * l;
  }
  return sum;
}

// Reads one control over the twenty nodes: 0 is phase, 1 phase modulation, 2 amplitude, 3 table
// position and 4 frequency. The radii, the channels and the spans each use an order of their own,
// so the tests below map between them by hand.
std::array<Quad, 20> column(const PhaseTrajectory& t, std::uint32_t c) {
  std::array<Quad, 20> y{};
  for (int i = 0; i < 20; ++i) y[i] = trajectory_value(t.entries[i], c);
  return y;
}

// Makes a trajectory with smooth modulation and amplitude and jittered position and frequency. The
// draws come in a fixed order from the caller's generator, so adding or moving one changes every
// later trajectory of that seed.
PhaseTrajectory random_trajectory(std::mt19937_64& rng, bool uniform) {
  std::uniform_real_distribution<double> step(-0.01, 0.01), small(-0.5, 0.5);
  PhaseTrajectory t;
  t.uniform = uniform;
  t.increment = 0.01 + step(rng);
  double phase = small(rng);
  const double f0 = 440.0 * (1.0 + small(rng));
  for (int i = 0; i < 20; ++i) {
    auto& e = t.entries[i];
    e.phase = phase;
    // The phase advances after it is stored. In the uniform case it follows t.increment, which
    // keeps the nodes in line with the flag up to rounding; otherwise each step is drawn anew
    // between 0 and 0.02 cycles.
    phase += uniform ? t.increment : 0.01 + step(rng);
    e.phase_modulation = 3.0 * std::sin(0.3 * i + small(rng) * 0.1);
    e.amplitude = 0.5 + 0.4 * std::cos(0.2 * i) + 0.01 * small(rng);
    e.table_position = 0.5 + 0.3 * small(rng);
    e.frequency_hz = f0 + 5.0 * small(rng);
  }
  return t;
}

// Every node is the same, phase included, so no control moves at all. Tests take this as a base
// and disturb one field at a time.
PhaseTrajectory flat_trajectory() {
  PhaseTrajectory t;
  for (auto& e : t.entries) e = {0.25, 1.5, 0.75, 0.5, 440.0};
  return t;
}

// Rebuilds the twenty basis polynomials in exact rationals and compares every coefficient with its
// interval. The variable x is measured from the middle of the step, so node 9 is at -1/2 and node
// 10 at 1/2.
TEST(MidpointBasis, EveryIntervalHoldsItsRationalAndIsAFewUnitsWide) {
  mpq_t node, scale, tmp, lo, hi;
  mpq_inits(node, scale, tmp, lo, hi, nullptr);
  for (int i = 0; i < 20; ++i) {
    // prod_{j != i} (x - (j - 19/2)) / (i - j), coefficient by coefficient.
    std::array<mpq_t, 21> p;
    for (auto& v : p) mpq_init(v);
    mpq_set_ui(p[0], 1, 1);
    int length = 1;
    for (int j = 0; j < 20; ++j) {
      if (j == i) continue;
      // The node j - 19/2 written as (2j - 19) / 2. The numerator is odd, so the fraction is
      // already in lowest terms, as GMP arithmetic requires.
      mpq_set_si(node, 2 * j - 19, 2);
      mpq_set_si(scale, 1, 1);
      mpq_set_si(tmp, i - j, 1);
      mpq_div(scale, scale, tmp);
      // Multiplies the polynomial in place by (x - node) · scale. The new p[k] needs the old p[k -
      // 1], so k must run downwards; upwards it would read a coefficient that was already
      // replaced.
      for (int k = length; k >= 0; --k) {
        mpq_mul(tmp, p[k], node);
        mpq_neg(tmp, tmp);
        if (k > 0) mpq_add(tmp, tmp, p[k - 1]);
        mpq_mul(p[k], tmp, scale);
      }
      ++length;
    }
    const auto& row = midpoint_basis().row(i);
    for (int k = 0; k < 20; ++k) {
      // Doubles convert to rationals exactly, so the two comparisons below decide containment
      // without any rounding.
      mpq_set_d(lo, row[k].lo);
      mpq_set_d(hi, row[k].hi);
      EXPECT_LE(mpq_cmp(lo, p[k]), 0) << i << " " << k;
      EXPECT_GE(mpq_cmp(hi, p[k]), 0) << i << " " << k;
      // A coefficient that is exactly zero must be stored as an exact zero and not as a small
      // interval around it.
      if (mpq_sgn(p[k]) == 0) {
        EXPECT_TRUE(row[k].is_zero());
      } else {
        // The interval must be at least two and at most four representable steps wide. The upper
        // limit catches a basis that is correct but needlessly loose.
        EXPECT_LE(dsp::next_up(dsp::next_up(row[k].lo)), row[k].hi);
        EXPECT_GE(dsp::next_up(dsp::next_up(dsp::next_up(dsp::next_up(row[k].lo)))), row[k].hi) << i << " " << k;
      }
    }
    // GMP numbers own heap memory and are not released by the array, so they are cleared by hand
    // for each i.
    for (auto& v : p) mpq_clear(v);
  }
  mpq_clears(node, scale, tmp, lo, hi, nullptr);
}

// The row is given a lower end of 1.0 above its upper end of 0.5. Reading that row must abort with
// the text shown. The change is made in a copy, so the shared basis stays intact.
TEST(MidpointBasisDeathTest, ABrokenRowDiesWithItsText) {
  MidpointBasis broken = midpoint_basis();
  broken.rows[3][4] = {1.0, 0.5};
  EXPECT_DEATH(broken.row(3), "fixed midpoint basis has finite ordered endpoints");
}

TEST(BinomialTable, PascalRowsSumToPowersOfTwo) {
  for (std::size_t n = 0; n < 20; ++n) {
    std::uint64_t sum = 0;
    // Summing over all 20 columns and not just up to n means that anything stored beyond the
    // diagonal would also spoil the power of two.
    for (std::size_t k = 0; k < 20; ++k) sum += binomial_table().c[n][k];
    EXPECT_EQ(sum, std::uint64_t{1} << n);
  }
  // The largest entry of the table, C(19, 9).
  EXPECT_EQ(binomial_table().c[19][9], 92378u);
}

// Random channels: every Taylor coefficient over a random point holds the
// binary128 value of P^(a)(x)/a!.
TEST(ChannelProducts, HornerHoldsTheQuadTaylorCoefficient) {
  std::mt19937_64 rng(35);
  std::uniform_real_distribution<double> coeff(-2.0, 2.0), xs(-0.5, 0.5);
  for (int trial = 0; trial < 300; ++trial) {
    std::array<Interval, 20> c{};
    const std::uint64_t degree = trial % 20;
    // Every fifth coefficient from the third on is zero, so that the evaluation meets gaps. The
    // top one is kept non-zero, because degree_of must find exactly this degree.
    for (std::uint64_t n = 0; n <= degree; ++n) c[n] = Interval::point((n % 5 == 3 && n != degree) ? 0.0 : coeff(rng));
    ASSERT_EQ(ControlChannel::degree_of(c), degree);
    // The table remembers products of the coefficients, so each new set of coefficients needs a
    // new one. Within a trial it is shared by all orders a.
    ChannelProductTable table;
    const double x = xs(rng);
    for (std::uint64_t a = 0; a < 20; ++a) {
      const Interval r = channel_products::taylor_coefficient({&c, &table, degree}, a, Interval::point(x));
      Quad q = 0;
      // Horner's rule for the sum of C(n, a) · c_n · x^(n - a), from n = degree down to a. For a
      // above the degree the loop does not run and q stays zero, which the library must return as
      // an exact zero.
      for (std::uint64_t n = degree + 1; n-- > a;) q = q * x + static_cast<Quad>(binomial_table().c[n][a]) * c[n].lo;
      ASSERT_TRUE(contains(r, q)) << trial << " " << a;
      if (a > degree) {
        EXPECT_TRUE(r.is_zero());
      }
    }
  }
}

// Coefficient 2 is left at zero, which makes a gap between 1 and 3. The results are compared for
// equality and not just containment, so an extra rounding step would fail the test.
TEST(ChannelProducts, ZeroPointReturnsTheSlotAndZeroTermsDoNotWiden) {
  std::array<Interval, 20> c{};
  c[0] = Interval::point(0.3);
  c[1] = Interval::point(1.0);
  c[3] = Interval::point(-0.7);
  ChannelProductTable table;
  for (std::uint64_t a = 0; a <= 3; ++a) {
    const Interval r = channel_products::taylor_coefficient({&c, &table, 3}, a, {0.0, 0.0});
    // At x = 0 only the term n = a survives, with C(a, a) = 1. The expected value still goes
    // through the multiplication by 1, so that it carries the same rounding as the stored product.
    const Interval expected =
        c[a].is_zero() ? Interval{0.0, 0.0} : Interval::mul(c[a], Interval::point(static_cast<double>(binomial_table().c[a][a])));
    EXPECT_EQ(r, expected) << a;
    // The slot of the diagonal term: a = 3 gives 3 + 6 = 9. It must be marked as filled for a = 2
    // as well, where the product is zero.
    EXPECT_TRUE(table.slots[a + a * (a + 1) / 2].filled);
  }
  // c_2 = 0: the running product passes the zero slot without an addition.
  ChannelProductTable fresh;
  // Traces order 1 by hand. The sum is 3 · c_3 · x² + 2 · c_2 · x + c_1, and as c_2 is zero the
  // running product is just multiplied by x twice before c_1 is added.
  const Interval x = Interval::point(0.25);
  const Interval r = channel_products::taylor_coefficient({&c, &fresh, 3}, 1, x);
  const Interval s3 = Interval::mul(c[3], Interval::point(3.0));
  const Interval s1 = Interval::mul(c[1], Interval::point(1.0));
  const Interval expected = Interval::add(Interval::mul(Interval::mul(s3, x), x), s1);
  EXPECT_EQ(r, expected);
  // Degree 0, order 1.
  ChannelDerivativeSlots d;
  ChannelProductTable t0;
  EXPECT_TRUE(channel_products::taylor_coefficient({&c, &t0, 0}, 1, x).is_zero());
  EXPECT_DEATH(channel_products::derivative({&c, &d, 0}, 1, x), "channel product slot index out of bounds");
}

// Sub-interval 31 runs from x = 31/32 - 1/2 = 15/32 to x = 1/2. The amplitude 0.5 + 0.25 · x must
// hold at both ends, and the result may be hardly wider than the true change of 0.25/32.
TEST(ChannelProducts, AmplitudeOverPanel) {
  ControlChannelSet set;
  auto& a = set.channels[kAmplitudeChannel];
  a.coefficients[0] = Interval::point(0.5);
  a.coefficients[1] = Interval::point(0.25);
  a.degree = 1;
  ChannelValueSlots slots;
  const auto v = ControlChannelSet::amplitude_over_panel(set, slots, 31, 0.0, 1.0);
  ASSERT_TRUE(v);
  EXPECT_TRUE(contains(*v, 0.5 + 0.25 * (15.0 / 32.0)));
  EXPECT_TRUE(contains(*v, 0.5 + 0.25 * 0.5));
  EXPECT_LT(v->hi - v->lo, 0.25 / 32.0 + 1e-12);
  // Arguments that must be refused: an index past 31, ends in the wrong order, an end just outside
  // [0, 1] on either side, and a NaN at either end.
  struct Bad {
    std::uint64_t i;
    double b, e;
  };
  for (const Bad& bad : {Bad{32, 0.0, 1.0}, Bad{0, 0.5, 0.25}, Bad{0, 0.0, dsp::next_up(1.0)}, Bad{0, -1e-300, 0.5},
                         Bad{0, std::nan(""), 0.5}, Bad{0, 0.0, std::nan("")}})
    EXPECT_FALSE(ControlChannelSet::amplitude_over_panel(set, slots, bad.i, bad.b, bad.e)) << bad.i << " " << bad.b << " " << bad.e;
}

// The binary64 evaluation of the cardinal interpolant inside the step (the
// 19 factors multiplied in order, then the weighted sum) stays within the
// radius of the binary128 interpolant.
TEST(CardinalTrajectory, RadiiBoundTheBinary64Interpolant) {
  // The radii promise how far a plain binary64 evaluation may stray from the exact interpolant, so
  // the test performs that evaluation and measures the distance in binary128.
  std::mt19937_64 rng(36);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    const PhaseTrajectory t = random_trajectory(rng, trial % 4 == 0);
    const auto cardinal = CardinalTrajectory::build(t);
    ASSERT_TRUE(cardinal);
    for (int sample = 0; sample < 8; ++sample) {
      // The first sample is the start of the step, which falls exactly on node 9; the others are
      // random.
      const double tt = sample == 0 ? 0.0 : unit(rng);
      std::array<double, 20> w{};
      for (int i = 0; i < 20; ++i) {
        // The factors must be multiplied in this order, each quotient formed first. The radius is
        // tested against the rounding of this sequence, and another order would round differently.
        double l = 1.0;
        for (int j = 0; j < 20; ++j)
          if (j != i) l = l * ((tt - (j - 9)) / static_cast<double>(i - j));
        w[i] = l;
      }
      auto eval = [&](std::uint32_t c) {
        double s = 0.0;
        for (int i = 0; i < 20; ++i) s += trajectory_value(t.entries[i], c) * w[i];
        return s;
      };
      // radii: phase, frequency, amplitude, position; columns 4, 2, 3.
      const std::array<std::pair<std::uint32_t, std::size_t>, 3> others = {{{4, 1}, {2, 2}, {3, 3}}};
      // Each pair is a node column followed by its radius: frequency is column 4 but radius 1,
      // amplitude column 2 and radius 2, position column 3 and radius 3. Columns and radii must
      // not share one index.
      for (auto [c, r] : others) {
        const Quad exact = quad_lagrange(column(t, c), tt);
        EXPECT_LE(fabsq(eval(c) - exact), cardinal->radii[r]) << trial << " " << c;
      }
      // A uniform phase is taken from node 9 and the increment, not from the interpolant. The
      // modulation is divided by the same binary64 constant on both sides, so the constant's own
      // distance from 2π does not count as an error here.
      const double phase = t.uniform ? t.entries[9].phase + tt * t.increment : eval(0);
      const Quad exact_phase = (t.uniform ? static_cast<Quad>(t.entries[9].phase) + static_cast<Quad>(tt) * t.increment
                                          : quad_lagrange(column(t, 0), tt)) +
                               quad_lagrange(column(t, 1), tt) / static_cast<Quad>(6.283185307179586);
      const double total = phase + eval(1) / 6.283185307179586;
      EXPECT_LE(fabsq(total - exact_phase), cardinal->radii[0]) << trial;
    }
  }
}

TEST(CardinalTrajectory, FlatFlagsRejectionsAndUniformPhase) {
  PhaseTrajectory flat = flat_trajectory();
  flat.entries[7].amplitude = -0.0;
  flat.entries[3].amplitude = 0.0;
  // Alternates 0.0 and -0.0 over the nodes. The two compare as equal, so the column must still
  // count as flat.
  for (auto& e : flat.entries) e.amplitude = (&e - flat.entries.data()) % 2 ? 0.0 : -0.0;
  const auto c = CardinalTrajectory::build(flat);
  ASSERT_TRUE(c);
  for (bool f : c->flat) EXPECT_TRUE(f);
  // The phase keeps a positive radius even when everything is flat, while the three other controls
  // have no error at all.
  EXPECT_GT(c->radii[0], 0.0);
  EXPECT_EQ(c->radii[1], 0.0);
  EXPECT_EQ(c->radii[2], 0.0);
  EXPECT_EQ(c->radii[3], 0.0);

  // A single NaN or infinity at one node must refuse the whole trajectory, whichever column it is
  // in. The field list follows the column numbers.
  for (std::uint32_t col = 0; col < 5; ++col) {
    PhaseTrajectory bad = flat_trajectory();
    double* field[] = {&bad.entries[12].phase, &bad.entries[12].phase_modulation, &bad.entries[12].amplitude,
                       &bad.entries[12].table_position, &bad.entries[12].frequency_hz};
    *field[col] = std::nan("");
    EXPECT_FALSE(CardinalTrajectory::build(bad)) << col;
    *field[col] = INFINITY;
    EXPECT_FALSE(CardinalTrajectory::build(bad)) << col;
  }
  // The nodes are finite here, so only the increment, which the uniform flag brings into use, can
  // cause the refusal.
  PhaseTrajectory nan_increment = flat_trajectory();
  nan_increment.uniform = 1;
  nan_increment.increment = std::nan("");
  EXPECT_FALSE(CardinalTrajectory::build(nan_increment));

  // With the uniform flag the phase nodes other than 9 do not matter.
  std::mt19937_64 rng(7);
  // The same trajectory is built before and after moving every phase node except 9, and the phase
  // radius must be identical.
  PhaseTrajectory u = random_trajectory(rng, true);
  const auto a = CardinalTrajectory::build(u);
  for (int i = 0; i < 20; ++i)
    if (i != 9) u.entries[i].phase += 0.125 * i;
  const auto b = CardinalTrajectory::build(u);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->radii[0], b->radii[0]);
  // There are five columns, 0 to 4, and asking for a sixth aborts.
  EXPECT_DEATH(CardinalTrajectory::is_flat_at(u, 5), "index out of bounds: the len is 5");
}

// Each channel polynomial at random x holds the binary128 interpolant of its
// node values, and differs from it by at most its error bound plus its width.
TEST(ControlChannelSet, ChannelsHoldTheQuadInterpolant) {
  std::mt19937_64 rng(37);
  std::uniform_real_distribution<double> xs(-0.5, 0.5);
  for (int trial = 0; trial < 200; ++trial) {
    const PhaseTrajectory t = random_trajectory(rng, trial % 3 == 0);
    const auto cardinal = CardinalTrajectory::build(t);
    ASSERT_TRUE(cardinal);
    const auto set = ControlChannelSet::from_trajectory(*cardinal);
    ASSERT_TRUE(set);
    for (int sample = 0; sample < 6; ++sample) {
      // The channels run in x from -1/2 to 1/2, so -0.5 is the start of the step and corresponds
      // to t = 0.
      const double x = sample == 0 ? -0.5 : xs(rng);
      const Quad tt = static_cast<Quad>(x) + static_cast<Quad>(0.5);
      const Quad phase = t.uniform ? static_cast<Quad>(t.entries[9].phase) + tt * t.increment : quad_lagrange(column(t, 0), tt);
      // The channels come in the order phase, amplitude, frequency, position, that is columns 2, 4
      // and 3 after the phase. The radii of the cardinal trajectory put frequency before amplitude
      // instead.
      const std::array<Quad, 4> exact = {phase + quad_lagrange(column(t, 1), tt) / static_cast<Quad>(6.283185307179586),
                                         quad_lagrange(column(t, 2), tt), quad_lagrange(column(t, 4), tt),
                                         quad_lagrange(column(t, 3), tt)};
      for (std::size_t ch = 0; ch < 4; ++ch) {
        const ControlChannel& c = set->channels[ch];
        // The slots belong to one channel's coefficients, so each channel gets a fresh set.
        ChannelValueSlots slots;
        const Interval v = channel_products::value({&c.coefficients, &slots, c.degree}, 0, Interval::point(x));
        ASSERT_TRUE(contains(v, exact[ch])) << trial << " " << ch << " " << (double)(exact[ch] - v.lo) << " " << (double)(v.hi - exact[ch]);
        const Quad mid = (static_cast<Quad>(v.lo) + v.hi) / 2;
        // The middle of the enclosure may be off by half its width, for the rounding of this
        // evaluation, plus the channel's own error bound.
        EXPECT_LE(fabsq(mid - exact[ch]), (static_cast<Quad>(v.hi) - v.lo) / 2 + set->error_bounds[ch].hi);
        EXPECT_GE(set->error_bounds[ch].hi, 0.0);
      }
    }
    // Differentiating c_n · xⁿ moves n · c_n down to place n - 1. The check applies to
    // coefficients that are single points; for a wider one the lower end alone does not decide it,
    // so the second clause lets it pass.
    for (const ControlChannel& c : set->channels)
      for (std::uint64_t n = 1; n <= c.degree; ++n)
        EXPECT_TRUE(contains(c.derivative_coefficients[n - 1], static_cast<Quad>(n) * c.coefficients[n].lo) ||
                    c.coefficients[n].lo != c.coefficients[n].hi);
  }
}

// Flat controls must come out as constants, a uniform phase as a straight line, and an overflowing
// column as no set at all.
TEST(ControlChannelSet, FlatUniformAndRejectedSets) {
  const PhaseTrajectory flat = flat_trajectory();
  const auto cardinal = CardinalTrajectory::build(flat);
  ASSERT_TRUE(cardinal);
  const auto set = ControlChannelSet::from_trajectory(*cardinal);
  ASSERT_TRUE(set);
  for (const ControlChannel& c : set->channels) {
    EXPECT_EQ(c.degree, 0u);
    for (const Interval& d : c.derivative_coefficients) EXPECT_TRUE(d.is_zero());
  }
  EXPECT_EQ(set->channels[kAmplitudeChannel].coefficients[0], Interval::point(0.75));
  EXPECT_EQ(set->error_bounds[kFrequencyChannel], (Interval{0.0, 0.0}));
  EXPECT_EQ(set->error_bounds[kPositionChannel], (Interval{0.0, 0.0}));
  // The amplitude radius is zero, but its bound is still widened by the smallest double on each
  // side. Frequency and position keep an exact zero.
  EXPECT_EQ(set->error_bounds[kAmplitudeChannel], Interval::add({0.0, 0.0}, {-kEta, kEta}));
  EXPECT_EQ(set->error_bounds[kPhaseChannel], Interval::add(Interval::point(cardinal->radii[0]), {-kEta, kEta}));
  // Lane 0 takes the modulation divided by the binary64 2 pi.
  EXPECT_EQ(set->channels[kPhaseChannel].coefficients[0],
            Interval::add(Interval::point(0.25), Interval::div(Interval::point(1.5), Interval::point(6.283185307179586))));

  PhaseTrajectory uniform = flat;
  uniform.uniform = 1;
  uniform.increment = 0.03;
  const auto uc = CardinalTrajectory::build(uniform);
  const auto us = ControlChannelSet::from_trajectory(*uc);
  ASSERT_TRUE(us);
  // A uniform phase is linear in x with the increment as its slope, and as one step has length 1
  // the coefficient is 0.03 exactly. The other phase nodes are still flat here, which again shows
  // that they are not read.
  EXPECT_EQ(us->channels[kPhaseChannel].degree, 1u);
  EXPECT_EQ(us->channels[kPhaseChannel].coefficients[1], Interval::point(0.03));

  // A difference that overflows gives one infinite coefficient, which
  // rejects the table and the set (the cardinal record is built by hand: its
  // own sums would already refuse such nodes).
  PhaseTrajectory huge = flat;
  huge.entries[4].table_position = 1.7e308;
  huge.entries[9].table_position = -1.7e308;
  // The difference 1.7e308 - (-1.7e308) is 3.4e308 and overflows. The record points at huge, which
  // must stay alive, and its false entry is column 3, the position, so only that column is
  // expanded.
  CardinalTrajectory hand{&huge, cardinal->radii, {true, true, true, false, true}};
  EXPECT_FALSE(CardinalTrajectoryChannels::expand_channels(hand));
  EXPECT_FALSE(ControlChannelSet::from_trajectory(hand));
  // Once the column is marked as flat no difference is taken, so the same nodes give a set. The
  // flag alone decides, not the node values.
  hand.flat[3] = true;
  EXPECT_TRUE(ControlChannelSet::from_trajectory(hand));
}


// d/dt of the binary128 Lagrange interpolant.
Quad quad_lagrange_rate(const std::array<Quad, 20>& y, Quad t) {
  // The product rule: each factor in turn is replaced by its slope 1 / (i - j) while the remaining
  // ones are multiplied out. Dividing the full product by a factor would be shorter but fails at
  // the nodes, where a factor is zero.
  Quad sum = 0;
  for (int i = 0; i < 20; ++i) {
    Quad li = 0;
    for (int j = 0; j < 20; ++j) {
      if (j == i) continue;
      Quad term = static_cast<Quad>(1) / (i - j);
      for (int k = 0; k < 20; ++k)
        if (k != i && k != j) term *= (t - (k - 9)) / static_cast<Quad>(i - k);
      li += term;
    }
    sum += y[i] * li;
  }
  return sum;
}

// A span must enclose the value and the rate of each control over the whole of [u0, u1]. The test
// samples both ends and one point between them.
TEST(TrajectorySpan, EnclosesTheQuadInterpolantAndItsRate) {
  std::mt19937_64 rng(119);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const Quad two_pi = 6.283185307179586;
  for (int trial = 0; trial < 60; ++trial) {
    const PhaseTrajectory t = random_trajectory(rng, trial % 3 == 0);
    double u0 = unit(rng), u1 = unit(rng);
    if (u0 > u1) std::swap(u0, u1);
    // Every tenth trial has a span of zero width, which must be accepted like any other.
    if (trial % 10 == 0) u1 = u0;
    const TrajectorySpan span = PhaseTrajectory::enclose_span(t, u0, u1);
    for (double w : {0.0, 0.3, 1.0}) {
      const Quad tt = u0 + (static_cast<Quad>(u1) - u0) * w;
      const Quad phase = t.uniform ? static_cast<Quad>(t.entries[9].phase) + tt * t.increment : quad_lagrange(column(t, 0), tt);
      const Quad phase_rate = t.uniform ? static_cast<Quad>(t.increment) : quad_lagrange_rate(column(t, 0), tt);
      // The eight entries are four rates followed by four values, each in the order phase,
      // frequency, amplitude, position. A uniform phase has the increment as its rate, and the
      // modulation's rate is added to it.
      const std::array<Quad, 8> exact = {
          phase_rate + quad_lagrange_rate(column(t, 1), tt) / two_pi, quad_lagrange_rate(column(t, 4), tt),
          quad_lagrange_rate(column(t, 2), tt), quad_lagrange_rate(column(t, 3), tt),
          phase + quad_lagrange(column(t, 1), tt) / two_pi, quad_lagrange(column(t, 4), tt),
          quad_lagrange(column(t, 2), tt), quad_lagrange(column(t, 3), tt)};
      for (int k = 0; k < 8; ++k) ASSERT_TRUE(contains(span.v[k], exact[k])) << trial << " " << k;
    }
  }
}

TEST(TrajectorySpan, UniformConstantNodesAndNaNColumns) {
  PhaseTrajectory t = flat_trajectory();
  t.uniform = 1;
  t.increment = 0.0625;
  t.entries[9].phase = 0.25;
  const TrajectorySpan s = PhaseTrajectory::enclose_span(t, 0.5, 0.75);
  EXPECT_TRUE(contains(s.v[0], static_cast<Quad>(0.0625)));
  EXPECT_LT(s.v[0].hi - s.v[0].lo, 1e-16);  // no basis: only outward steps
  // The lower end of the span: 0.25 + 0.5 · 0.0625 = 0.28125 cycles, plus the modulation of 1.5
  // divided by 2π, about 0.2387.
  EXPECT_TRUE(contains(s.v[4], static_cast<Quad>(0.25) + static_cast<Quad>(0.5) * 0.0625 + static_cast<Quad>(1.5) / 6.283185307179586));
  // A constant control has an exactly zero rate and returns its node value as a single point,
  // without any widening.
  EXPECT_EQ(s.v[1], (Interval{0.0, 0.0}));
  EXPECT_EQ(s.v[5], Interval::point(440.0));
  EXPECT_EQ(s.v[6], Interval::point(0.75));

  std::mt19937_64 rng(120);
  const PhaseTrajectory r = random_trajectory(rng, false);
  // The ends of the step fall on nodes, t = 0 on entry 9 and t = 1 on entry 10, so the spans there
  // must contain the node values themselves.
  const TrajectorySpan start = PhaseTrajectory::enclose_span(r, 0.0, 0.0);
  const TrajectorySpan end = PhaseTrajectory::enclose_span(r, 1.0, 1.0);
  EXPECT_TRUE(contains(start.v[6], r.entries[9].amplitude));
  EXPECT_TRUE(contains(end.v[6], r.entries[10].amplitude));
  EXPECT_TRUE(contains(end.v[7], r.entries[10].table_position));

  PhaseTrajectory nan = flat_trajectory();
  // With the whole position column set to NaN no bound can be given, so the result is the whole
  // line instead of NaN ends. The amplitude beside it must stay exact.
  for (auto& e : nan.entries) e.table_position = std::nan("");
  const TrajectorySpan w = PhaseTrajectory::enclose_span(nan, 0.2, 0.4);
  EXPECT_EQ(w.v[7], Interval::whole_line());
  EXPECT_EQ(w.v[6], Interval::point(0.75));
}

}  // namespace
}  // namespace corvina::synth
