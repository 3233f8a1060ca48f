// The validated controls view, the Taylor convolution core, the amplitude
// plan and the Bernstein moment matrix, against binary128 series and GMP
// rational integrals.
#include <gmp.h>
#include <gtest/gtest.h>
#include <quadmath.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "dsp/numerics/cpu_features.hpp"
#include "dsp/numerics/float_bits.hpp"
#include "support/control_channel_fixture.hpp"
#include "synth/phase_reconstruction/integration/solve/amplitude_plan.hpp"

namespace corvina::synth {
namespace {

using Quad = __float128;

// Doubles convert to binary128 exactly, so the endpoints are compared without rounding. A NaN
// endpoint or value makes a comparison false and counts as not held.
bool contains(Interval v, Quad q) { return static_cast<Quad>(v.lo) <= q && q <= static_cast<Quad>(v.hi); }

// A sample's working records: a hand-built channel set with point
// coefficients, its product tables, the value slots and the matrix cell.
struct Sample {
  // The view reaches back into these members: a plan built from it yields a pointer to this very
  // cell's matrix. So the view is good only while its Sample lives at the same address, which is
  // why random_sample hands out a unique_ptr.
  ControlChannelSet set;
  ChannelProductTables tables;
  ChannelValueSlots amplitude_values;
  FrameRecord frame;
  BernsteinMomentCell cell;
  ValidatedControls view;

  // Changes the set alone. The tables and the view keep the old coefficients until build runs
  // again.
  void set_channel(std::size_t ch, const std::vector<double>& c) { set.channels[ch] = testfix::point_channel(c); }
  // Passing 0 selects the scalar form and 1 the packed one, which needs AVX2. The cell is reset
  // first, so a matrix made through an earlier view cannot be carried over.
  void build(std::uint8_t packed) {
    cell = BernsteinMomentCell{};
    view = ValidatedControls::build(tables, set, amplitude_values, frame, cell, packed);
  }
};

// Four channels of independent random degree, with coefficients shrinking as 1/(1 + n). The
// generator is shared with the caller, so the order of draws fixes each sample.
std::unique_ptr<Sample> random_sample(std::mt19937_64& rng, std::uint8_t packed) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto s = std::make_unique<Sample>();
  for (std::size_t ch = 0; ch < 4; ++ch) {
    // Degrees run from 0 to 19, which fits the 20 lanes the tests read per channel.
    const std::size_t degree = rng() % 20;
    std::vector<double> c(degree + 1);
    // Coefficient 4 is zeroed only when it is not the leading one, which puts a zero inside the
    // series without changing its degree.
    for (std::size_t n = 0; n <= degree; ++n) c[n] = (n == 4 && degree > 4) ? 0.0 : u(rng) / (1.0 + n);
    s->set_channel(ch, c);
  }
  s->build(packed);
  return s;
}

// sum_n C(n, k) c_n t^(n - k) z^k in binary128.
Quad quad_series(const ControlChannel& c, std::uint64_t k, Quad t, Quad z) {
  Quad s = 0;
  // Horner's rule in t from n = degree down to n = k. With degree 2 and k = 1 it gives 2 c_2, then
  // 2 c_2 t + c_1. For k above the degree the loop never runs and the sum is 0. Reading only lo is
  // enough because the coefficients are points.
  for (std::uint64_t n = c.degree + 1; n-- > k;) s = s * t + static_cast<Quad>(binomial_table().c[n][k]) * c.coefficients[n].lo;
  // With k = 0 the power is 1, so a call with k = 0 and z = 1 is the plain value of the channel at
  // t.
  return s * powq(z, static_cast<Quad>(k));
}

bool host_has_avx2() { return dsp::cpu_features().avx2; }

TEST(ValidatedControls, IndexingAndItsDeaths) {
  std::mt19937_64 rng(117);
  auto s = random_sample(rng, 0);
  s->set_channel(kFrequencyChannel, {440.0});
  // Filled by hand before build, to show where an amplitude value ends up in the product tables.
  s->amplitude_values.slots[2] = {true, {0.125, 0.25}};
  s->build(0);
  for (std::size_t ch = 0; ch < 4; ++ch) {
    const ControlChannel& c = s->set.channels[ch];
    // Slots are laid out as a triangle, entry (n, k) at n(n + 1)/2 + k. Column 1 is probed here,
    // and it starts at row 1, index 2, since row 0 has a single entry.
    for (std::uint64_t n = 1; n < 20; ++n)
      EXPECT_EQ(s->tables.tables[ch].slots[n * (n + 1) / 2 + 1].filled, n <= c.degree) << ch << " " << n;
    EXPECT_EQ(s->view.channels[ch].degree, c.degree);
  }
  // Index 3 is row 2, column 0 of the triangle, so amplitude value 2 has become the head of row 2.
  // Value 0 was left unfilled, and so is index 0.
  EXPECT_EQ(s->tables.tables[kAmplitudeChannel].slots[3].value, (Interval{0.125, 0.25}));
  EXPECT_FALSE(s->tables.tables[kAmplitudeChannel].slots[0].filled);
  // The frequency channel is constant: its panel value is c_0 itself.
  const auto fp = ValidatedControls::frequency_and_position_on_panel(s->view, 4, 0.25, 0.5);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->first, Interval::point(440.0));

  // The build above filled these tables, so indexing into them directly a second time must abort.
  // EXPECT_DEATH does it in a child process and leaves this one's tables alone.
  EXPECT_DEATH(ValidatedControls::index_channels(s->tables, s->set, s->amplitude_values),
               "channel product slot is filled once");
  Sample broken;
  // Rows 0 to 19 take 210 slots, so row 20 would begin at index 210. Fresh tables keep the
  // filled-once check from firing first.
  broken.set.channels[2].degree = 20;
  ChannelProductTables fresh;
  EXPECT_DEATH(ValidatedControls::index_channels(fresh, broken.set, broken.amplitude_values),
               "channel product slot index out of bounds");
}

TEST(ValidatedControls, PanelValuesHoldTheChannelsAndRefuseBadPanels) {
  std::mt19937_64 rng(118);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 100; ++trial) {
    auto s = random_sample(rng, 0);
    const std::uint64_t i = rng() % 32;
    double t0 = unit(rng), t1 = unit(rng);
    // A panel with its ends reversed is refused, so random ends are put in order.
    if (t0 > t1) std::swap(t0, t1);
    const auto amp = ValidatedControls::amplitude_on_panel(s->view, i, t0, t1);
    const auto pa = ValidatedControls::phase_and_amplitude_on_panel(s->view, i, t0, t1, 1e-3);
    const auto fp = ValidatedControls::frequency_and_position_on_panel(s->view, i, t0, t1);
    ASSERT_TRUE(amp && pa && fp);
    // Both calls must give the same amplitude enclosure, not merely two that hold the true value.
    EXPECT_EQ(*amp, pa->second);
    for (double w : {0.0, 0.5, 1.0}) {
      // Channels are series in x over [-1/2, 1/2], cut into 32 sub-intervals. Sub-interval 4 at
      // 0.5 gives 4.5/32 - 0.5 = -0.359375. Both ends and the middle of the panel are tried.
      const Quad x = (static_cast<Quad>(i) + (t0 + (static_cast<Quad>(t1) - t0) * w)) / 32 - static_cast<Quad>(0.5);
      EXPECT_TRUE(contains(pa->first, quad_series(s->set.channels[kPhaseChannel], 0, x, 1)));
      EXPECT_TRUE(contains(*amp, quad_series(s->set.channels[kAmplitudeChannel], 0, x, 1)));
      EXPECT_TRUE(contains(fp->first, quad_series(s->set.channels[kFrequencyChannel], 0, x, 1)));
      EXPECT_TRUE(contains(fp->second, quad_series(s->set.channels[kPositionChannel], 0, x, 1)));
    }
  }
  auto s = random_sample(rng, 0);
  s->set_channel(kAmplitudeChannel, {0.0});
  s->build(0);
  const auto zero = ValidatedControls::amplitude_on_panel(s->view, 3, 0.0, 1.0);
  ASSERT_TRUE(zero);
  // A zero channel must come out as exact zero, not as a tiny interval around it.
  EXPECT_TRUE(zero->is_zero());
  struct Bad {
    std::uint64_t i;
    double t0, t1;
  };
  const double nan = std::nan("");
  // The bounds are tested at their closest neighbours: index 32 is one past the last, next_up(1.0)
  // the first double above 1, and -0x1p-1074 the smallest step below 0. NaN is tried at either
  // end.
  for (const Bad& b : {Bad{32, 0.0, 1.0}, Bad{0, 0.6, 0.5}, Bad{0, 0.0, dsp::next_up(1.0)}, Bad{0, -0x1p-1074, 0.5},
                       Bad{0, nan, 0.5}, Bad{0, 0.0, nan}}) {
    EXPECT_FALSE(ValidatedControls::amplitude_on_panel(s->view, b.i, b.t0, b.t1));
    EXPECT_FALSE(ValidatedControls::frequency_and_position_on_panel(s->view, b.i, b.t0, b.t1));
    EXPECT_FALSE(ValidatedControls::phase_and_amplitude_on_panel(s->view, b.i, b.t0, b.t1, 1.0));
  }
  for (double step : {0.0, -0.0, -1.0, double(INFINITY), nan})
    EXPECT_FALSE(ValidatedControls::phase_and_amplitude_on_panel(s->view, 1, 0.0, 1.0, step)) << step;
  // The smallest positive double is still a valid step: the rule is finite and above zero, with no
  // lower threshold.
  EXPECT_TRUE(ValidatedControls::phase_and_amplitude_on_panel(s->view, 1, 0.0, 1.0, 0x1p-1074));
}

TEST(PanelChannelSeries, LanesHoldTheQuadShiftedSeriesAndFormsAgree) {
  std::mt19937_64 rng(115);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 300; ++trial) {
    auto scalar = random_sample(rng, 0);
    const std::uint64_t n = rng() % 32;
    const double g = unit(rng);
    // Radii stay at or above 1e-3, because expand refuses a zero radius.
    const double r = unit(rng) * 0.5 + 1e-3;
    const auto lanes = PanelChannelSeries::expand(ChannelHead::of(scalar->view), n, 0, Interval::point(g), r);
    ASSERT_TRUE(lanes);
    // With x = t + z u, lane k holds the coefficient of u^k in the channel, which is what
    // quad_series computes. Centre and radius are both divided by 32 to pass from the sub-interval
    // to x.
    const Quad t = (static_cast<Quad>(n) + g) / 32 - static_cast<Quad>(0.5);
    const Quad z = static_cast<Quad>(r) / 32;
    for (std::size_t ch = 0; ch < 4; ++ch)
      for (std::uint64_t k = 0; k < 20; ++k) {
        ASSERT_TRUE(contains(lanes->lanes[ch][k], quad_series(scalar->set.channels[ch], k, t, z))) << trial << " " << ch << " " << k;
        // Beyond the degree a lane must be exactly zero; an enclosure that merely contains zero
        // fails.
        if (k > scalar->set.channels[ch].degree) {
          EXPECT_TRUE(lanes->lanes[ch][k].is_zero());
        }
      }
    if (!host_has_avx2()) continue;
    Sample packed;
    // Only the coefficients are copied. The packed sample builds its own tables and view, so the
    // two forms share no working state.
    packed.set = scalar->set;
    packed.build(1);
    const auto p = PanelChannelSeries::expand(ChannelHead::of(packed.view), n, 1, Interval::point(g), r);
    ASSERT_TRUE(p);
    // Equality of enclosures is required here, so the packed form must round to the same endpoints
    // as the scalar one.
    for (std::size_t ch = 0; ch < 4; ++ch)
      for (std::uint64_t k = 0; k < 20; ++k) ASSERT_EQ(p->lanes[ch][k], lanes->lanes[ch][k]) << trial << " " << ch << " " << k;
  }
}

TEST(PanelChannelSeries, MappingEdgesAndRefusals) {
  Sample s;
  s.set_channel(kPhaseChannel, {0.25, 2.0});
  s.set_channel(kAmplitudeChannel, {0.5});
  s.set_channel(kFrequencyChannel, {440.0});
  s.set_channel(kPositionChannel, {0.0});
  s.build(0);
  const ChannelHead head = ChannelHead::of(s.view);
  // Sub-interval 0, panel [0, 1]: t = -31/64, z = 1/64.
  const auto a = PanelChannelSeries::expand(head, 0, 0, {0.5, 0.5}, 0.5);
  ASSERT_TRUE(a);
  // The phase is 0.25 + 2x, so lane 0 is 0.25 - 62/64 = -0.71875 and lane 1 is 2/64 = 0.03125.
  EXPECT_TRUE(contains(a->lanes[0][0], static_cast<Quad>(0.25) + 2 * static_cast<Quad>(-31.0 / 64)));
  EXPECT_TRUE(contains(a->lanes[0][1], static_cast<Quad>(2.0 / 64)));
  for (std::size_t k = 2; k < 20; ++k) EXPECT_TRUE(a->lanes[0][k].is_zero());
  EXPECT_TRUE(contains(a->lanes[1][0], 0.5));
  // Compared with a product by [1, 1] rather than with the point 440, so the lane must carry
  // whatever rounding Interval::mul applies.
  EXPECT_EQ(a->lanes[2][0], Interval::mul(Interval::point(440.0), Interval{1.0, 1.0}));
  EXPECT_TRUE(a->lanes[3][0].is_zero());
  for (std::size_t ch = 1; ch < 4; ++ch)
    for (std::size_t k = 1; k < 20; ++k) EXPECT_TRUE(a->lanes[ch][k].is_zero());
  // Sub-interval 31 at 1.0 maps to x = 1/2.
  const auto top = PanelChannelSeries::expand(head, 31, 0, {1.0, 1.0}, 0.25);
  ASSERT_TRUE(top);
  // (31 + 1)/32 - 1/2 = 1/2, and 0.25 + 2 · 1/2 = 1.25.
  EXPECT_TRUE(contains(top->lanes[0][0], static_cast<Quad>(1.25)));
  for (double r : {0.0, -0.5, double(INFINITY), std::nan("")}) EXPECT_FALSE(PanelChannelSeries::expand(head, 0, 0, {0.5, 0.5}, r)) << r;
  EXPECT_FALSE(PanelChannelSeries::expand(head, 0, 0, {0.5, dsp::next_up(1.0)}, 0.5));
  EXPECT_FALSE(PanelChannelSeries::expand(head, 32, 0, {0.5, 0.5}, 0.5));
  EXPECT_FALSE(PanelChannelSeries::expand(head, 0, 0, {0.6, 0.5}, 0.5));
  Sample huge;
  // Each coefficient is finite, but a term such as C(19, 9) c_19 is about 9.2e310, past the
  // largest double near 1.8e308. Such a series must be refused, not returned with infinite lanes.
  std::vector<double> big(20, 1e306);
  huge.set_channel(kPositionChannel, big);
  huge.build(0);
  EXPECT_FALSE(PanelChannelSeries::expand(ChannelHead::of(huge.view), 31, 0, {1.0, 1.0}, 1.0));
}

// The exact integral over [c, d] of ((x - g)/e)^j B_i(x) dx.
struct ExactMatrix {
  // Each entry owns GMP memory that the destructor releases, so an ExactMatrix is used where it is
  // built and not copied.
  mpq_t v[8][24];
  // Expands both factors into powers of x and integrates term by term in rationals. The arguments
  // must be finite, and e must not be zero since it is a divisor.
  ExactMatrix(double c, double d, double g, double e) {
    static constexpr int kBinom7[] = {1, 7, 21, 35, 35, 21, 7, 1};
    mpq_t qc, qd, qg, qe, pc, pd, term, tmp;
    mpq_inits(qc, qd, qg, qe, pc, pd, term, tmp, nullptr);
    mpq_set_d(qc, c);
    mpq_set_d(qd, d);
    mpq_set_d(qg, g);
    mpq_set_d(qe, e);
    // diff[p] is the integral of x^(p - 1) over [c, d]. Index 0 is neither initialised nor
    // cleared.
    mpq_t diff[33];  // (d^p - c^p)/p
    mpq_set_ui(pc, 1, 1);
    mpq_set_ui(pd, 1, 1);
    for (int p = 1; p <= 32; ++p) {
      mpq_init(diff[p]);
      mpq_mul(pc, pc, qc);
      mpq_mul(pd, pd, qd);
      mpq_sub(diff[p], pd, pc);
      mpq_set_ui(tmp, p, 1);
      mpq_div(diff[p], diff[p], tmp);
    }
    for (int i = 0; i < 8; ++i) {
      mpq_t b[8];
      for (int a = 0; a < 8; ++a) mpq_init(b[a]);
      // B_i = C(7, i) x^i (1 - x)^(7 - i), with binom stepping through C(7 - i, m). For i = 5 the
      // coefficients of x^5, x^6 and x^7 are 21, -42 and 21; lower ones keep the zero from
      // mpq_init.
      int binom = 1;
      for (int m = 0; m <= 7 - i; ++m) {
        mpq_set_si(b[i + m], (m % 2 ? -1 : 1) * kBinom7[i] * binom, 1);
        binom = binom * (7 - i - m) / (m + 1);
      }
      // Coefficients of ((x - g)/e)^j, starting from 1 at j = 0. The update after j = 23 writes
      // t[24], hence 25 entries.
      mpq_t t[25];
      for (auto& x : t) mpq_init(x);
      mpq_set_ui(t[0], 1, 1);
      for (int j = 0; j < 24; ++j) {
        mpq_init(v[i][j]);
        for (int a = 0; a < 8; ++a)
          for (int l = 0; l <= j; ++l) {
            // Coefficient a of B_i times coefficient l of the power gives x^(a + l), whose
            // integral is diff[a + l + 1].
            mpq_mul(term, b[a], t[l]);
            mpq_mul(term, term, diff[a + l + 1]);
            mpq_add(v[i][j], v[i][j], term);
          }
        // t *= (x - g)/e
        for (int l = j + 1; l >= 0; --l) {
          // Going down from the top degree keeps t[l - 1] at its old value until it has been used.
          // Going up would mix in coefficients of the next power.
          mpq_mul(tmp, t[l], qg);
          mpq_neg(tmp, tmp);
          if (l > 0) mpq_add(tmp, tmp, t[l - 1]);
          mpq_div(t[l], tmp, qe);
        }
      }
      for (auto& x : t) mpq_clear(x);
      for (auto& x : b) mpq_clear(x);
    }
    for (int p = 1; p <= 32; ++p) mpq_clear(diff[p]);
    mpq_clears(qc, qd, qg, qe, pc, pd, term, tmp, nullptr);
  }
  ~ExactMatrix() {
    for (auto& row : v)
      for (auto& x : row) mpq_clear(x);
  }
  bool held_by(Interval r, int i, int j) const {
    mpq_t lo, hi;
    mpq_inits(lo, hi, nullptr);
    mpq_set_d(lo, r.lo);
    mpq_set_d(hi, r.hi);
    // The comparison is between rationals, so an entry off by a single rounding step is caught.
    const bool ok = std::isfinite(r.lo) && std::isfinite(r.hi) && mpq_cmp(lo, v[i][j]) <= 0 && mpq_cmp(hi, v[i][j]) >= 0;
    mpq_clears(lo, hi, nullptr);
    return ok;
  }
};

TEST(AmplitudePlan, ErrorCodes) {
  std::mt19937_64 rng(129);
  auto s = random_sample(rng, 0);
  const std::array<Interval, 8> w{};
  struct Case {
    std::uint64_t n;
    double c, d;
    std::uint8_t code;
  };
  const double nan = std::nan("");
  // Code 0 is a bad index and wins over the NaN panel beside it. Code 1 is a panel that is empty,
  // reversed, non-finite or outside [0, 1]. The last panel is well ordered, but its half-width
  // 2^-1075 has no double and rounds to zero; it gets code 3.
  for (const Case& k : {Case{32, nan, nan, 0}, Case{0, 0.5, 0.5, 1}, Case{0, 0.0, dsp::next_up(1.0), 1},
                        Case{0, -1e-300, 0.5, 1}, Case{0, nan, 0.5, 1}, Case{0, 0.0, INFINITY, 1},
                        Case{0, 0.7, 0.6, 1}, Case{0, 0.0, 0x1p-1074, 3}}) {
    const auto plan = AmplitudePlan::build(s->view, k.n, w, k.c, k.d);
    // An assertion rather than an expectation, because error() may be read only when there is no
    // plan.
    ASSERT_FALSE(plan) << k.n << " " << k.c << " " << k.d;
    EXPECT_EQ(plan.error().code, k.code) << k.n << " " << k.c << " " << k.d;
  }
  EXPECT_TRUE(AmplitudePlan::build(s->view, 31, w, 0.0, 1.0));
  Sample huge;
  // The panel is valid but the channel series overflows, which is reported as code 2.
  huge.set_channel(kPositionChannel, std::vector<double>(20, 1e306));
  huge.build(0);
  const auto failed = AmplitudePlan::build(huge.view, 31, w, 0.5, 1.0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 2);
}

TEST(BernsteinMomentMatrix, EntriesHoldTheirRationalIntegrals) {
  std::mt19937_64 rng(130);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto s = random_sample(rng, 0);
  std::array<Interval, 8> w{};
  for (int trial = 0; trial < 12; ++trial) {
    double c = unit(rng), d = unit(rng);
    if (c > d) std::swap(c, d);
    // Three fixed panels come before the random ones: the whole sub-interval, one with exactly
    // representable ends and middle, and a very narrow one.
    if (trial == 0) c = 0.0, d = 1.0;
    if (trial == 1) c = 0.25, d = 0.5;
    if (trial == 2) c = 0.0, d = 1e-9;
    const auto plan = AmplitudePlan::build(s->view, trial, w, c, d);
    ASSERT_TRUE(plan);
    // (c - g)/e and (d - g)/e with the rounded midpoint: about -1 and +1.
    EXPECT_NEAR(plan->tau_start.lo, -1.0, 1e-6);
    EXPECT_NEAR(plan->tau_end.hi, 1.0, 1e-6);
    const auto m = BernsteinMomentMatrix::build(*plan);
    ASSERT_TRUE(m);
    // Uses the plan's own rounded midpoint and half-width, so the integrals are exact for the
    // variable the matrix really uses.
    const ExactMatrix exact(plan->c, plan->d, plan->g, plan->e);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 24; ++j)
        EXPECT_TRUE(exact.held_by(m->entries[i][j], i, j)) << trial << " " << i << " " << j;
  }
}

TEST(BernsteinMomentMatrix, UnitPanelSharedCellAndSymmetry) {
  std::mt19937_64 rng(131);
  auto s = random_sample(rng, 0);
  const std::array<Interval, 8> w{};
  const auto unit = AmplitudePlan::build(s->view, 5, w, 0.0, 1.0);
  ASSERT_TRUE(unit);
  MomentMatrixScratch scratch;
  // For the panel [0, 1] the matrix is stored in the sample's cell and a pointer to it is
  // returned. The scratch stays unused and its counter remains 0.
  const auto shared = BernsteinMomentMatrix::for_plan(*unit, scratch);
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, &s->cell.matrix);
  EXPECT_EQ(s->cell.state, BernsteinMomentCell::State::Matrix);
  EXPECT_EQ(scratch.inline_matrix, 0u);
  const BernsteinMomentMatrix& m = **shared;
  for (int i = 0; i < 8; ++i) {
    // Each of the eight Bernstein polynomials of degree 7 integrates to 1/8 over [0, 1].
    EXPECT_TRUE(contains(m.entries[i][0], static_cast<Quad>(0.125)));
    // B_(7-i)(x) = B_i(1 - x), and odd powers of 2x - 1 change sign under x to 1 - x. The two
    // bounds ask that one entry's interval overlap the negated other, not that the endpoints
    // match.
    for (int j = 1; j < 24; j += 2) {
      // entry (7 - i, j) = -entry (i, j)
      EXPECT_LE(m.entries[7 - i][j].lo, -m.entries[i][j].lo) << i << " " << j;
      EXPECT_GE(m.entries[7 - i][j].hi, -m.entries[i][j].hi) << i << " " << j;
    }
  }
  // A second plan of the same view reuses the cell.
  const auto again = AmplitudePlan::build(s->view, 9, w, 0.0, 1.0);
  // Another sub-interval gets the same matrix, since its entries depend on the panel and not on
  // the sub-interval index.
  EXPECT_EQ(*BernsteinMomentMatrix::for_plan(*again, scratch), &s->cell.matrix);
  // -0.0 is not +0.0: the plan builds its own matrix, enclosing the same values.
  const auto negative = AmplitudePlan::build(s->view, 5, w, -0.0, 1.0);
  ASSERT_TRUE(negative);
  const auto own = BernsteinMomentMatrix::for_plan(*negative, scratch);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, &scratch.matrix);
  // The counter goes up once for a matrix built in the scratch.
  EXPECT_EQ(scratch.inline_matrix, 1u);
  const ExactMatrix exact(0.0, 1.0, 0.5, 0.5);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 24; ++j) {
      EXPECT_TRUE(exact.held_by((*own)->entries[i][j], i, j)) << i << " " << j;
      EXPECT_TRUE(exact.held_by(m.entries[i][j], i, j)) << i << " " << j;
    }
  // The plan was built earlier yet sees this change, because it refers to the cell rather than to
  // a copy. A cell in this state must stop the process instead of being handed out.
  s->cell.state = BernsteinMomentCell::State::Building;
  EXPECT_DEATH(BernsteinMomentMatrix::for_plan(*unit, scratch), "moment matrix cell initialised once");
}

}  // namespace
}  // namespace corvina::synth
