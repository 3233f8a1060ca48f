/*
 * Checks batched Taylor coefficients of periodic signals against sums computed in quad precision,
 * and pins down when a channel counts as valid. Tests build channels from amplitudes and
 * per-harmonic factors, turn them into sources and pass one to four of them to a prepare function
 * with a phase interval [x, y] in turns. The resulting intervals must contain the quad values for
 * orders 0 to 24, or match expected intervals exactly. The last two tests go lower, to the
 * clamping of accumulated rows and to the disc around the phase's cosine and sine.
 */
#include "dsp/periodic/taylor/batch.hpp"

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
// |Δ cos| + |Δ sin| <= √2 · |Δφ|, and φ = 2πx.
constexpr double kSlope = 9.0;

// Factors of harmonic k of a phase advancing w radians per unit t.
std::vector<HarmonicFactors> factors_for(std::size_t harmonics, double w) {
  // Entry 0 of a row is kw, the step from order 0 to order 1. Entry j is (kw)²/(j(j+1)), the size
  // of the ratio between orders j+1 and j-1 of (i·kw)^n/n!, without the sign that i² brings. For
  // kw = 2, entry 1 is 4/2 = 2, which is 2²/2!. Entry 23 reaches order 24.
  std::vector<HarmonicFactors> rows(harmonics);
  for (std::size_t k = 1; k <= harmonics; ++k) {
    const Interval kw = Interval::mul(Interval::point(static_cast<double>(k)), Interval::point(w));
    const Interval kw2 = Interval::mul(kw, kw);
    rows[k - 1][0] = kw;
    for (std::size_t j = 1; j < 24; ++j)
      rows[k - 1][j] = Interval::div(kw2, Interval::point(static_cast<double>(j * (j + 1))));
  }
  return rows;
}

struct Channel {
  std::vector<HarmonicAmplitude> amplitudes;
  std::vector<HarmonicFactors> factors;
  PeriodicTaylorSource source() const {
    PeriodicTaylorSource s;
    s.amplitudes = amplitudes;
    s.factors = factors;
    // Huge bounds keep the per-order clamp away from ordinary test values; the finish_row test
    // lowers them to see it act.
    s.order_bounds.fill(1e300);
    // √2·2π is about 8.886, so 9 is an upper bound on the slope.
    s.slope_lo = s.slope_hi = kSlope;
    return s;
  }
};

// Coefficient n of Σ_k 2·Re(a_k e^{ik(θ + w t)}) at θ = 2πp.
Quad quad_coefficient(const Channel& ch, double w, Quad p, int n) {
  Quad sum = 0, fact = 1;
  for (int i = 2; i <= n; ++i) fact *= i;
  for (std::size_t k = 1; k <= ch.amplitudes.size(); ++k) {
    const Quad phi = 2 * testref::quad_pi() * p * static_cast<Quad>(k);
    const Quad kw = static_cast<Quad>(k) * w;
    // a e^{iφ} (i kw)^n
    Quad re = ch.amplitudes[k - 1].re * cosq(phi) - ch.amplitudes[k - 1].im * sinq(phi);
    Quad im = ch.amplitudes[k - 1].re * sinq(phi) + ch.amplitudes[k - 1].im * cosq(phi);
    for (int i = 0; i < n; ++i) {
      // Multiplying by i·kw turns (re, im) into (-im·kw, re·kw). Both parts are formed before
      // either is stored, since each needs the old pair. From (1, 0), two rounds give (-kw², 0).
      const Quad nre = -im * kw, nim = re * kw;
      re = nre;
      im = nim;
    }
    sum += 2 * re / fact;
  }
  return sum;
}

TEST(PeriodicTaylorBatch, CoefficientsContainTheQuadOnesOverThePhaseInterval) {
  std::mt19937_64 rng(141);
  std::uniform_real_distribution<double> u(-1.0, 1.0), unit(0.0, 1.0);
  double widest0 = 0.0;
  for (int trial = 0; trial < 40; ++trial) {
    // The count cycles through 1 to 4, so each prepare function gets ten of the forty trials.
    const std::size_t k = 1 + trial % 4;
    const double w = 0.5 * u(rng);
    std::vector<Channel> channels(k);
    for (Channel& ch : channels) {
      const std::size_t h = 1 + rng() % 12;
      // Indices 3 and 8 get a zero amplitude, which covers gaps inside a channel.
      for (std::size_t i = 0; i < h; ++i)
        ch.amplitudes.push_back(i % 5 == 3 ? HarmonicAmplitude{} : HarmonicAmplitude{u(rng) / (i + 1), u(rng) / (i + 1)});
      ch.factors = factors_for(h, w);
    }
    std::vector<PeriodicTaylorSource> sources;
    for (const Channel& ch : channels) sources.push_back(ch.source());
    // Every channel uses the longest channel's rows; give all the longest ones.
    std::size_t longest = 0;
    // With >= the last of equally long channels wins, the tie rule tested further down. Replacing
    // the rows changes no value here, because the channels share w and row k depends only on k and
    // w.
    for (std::size_t j = 0; j < k; ++j)
      if (channels[j].amplitudes.size() >= channels[longest].amplitudes.size()) longest = j;
    for (PeriodicTaylorSource& s : sources) s.factors = channels[longest].factors;
    const double x = 4.0 * u(rng);
    // One trial in three has a single phase; the others span up to 1e-7 turns.
    const double y = trial % 3 == 0 ? x : x + 1e-7 * unit(rng);
    std::array<PeriodicTaylorBatch, 4> out{};
    std::array<const PeriodicTaylorSource*, 4> ptr{};
    for (std::size_t j = 0; j < k; ++j) ptr[j] = &sources[j];
    switch (k) {
      case 1: PeriodicTaylor::prepare_c(out[0], sources[0], x, y); break;
      case 2: PeriodicTaylor::prepare_d(std::span<PeriodicTaylorBatch, 2>(out.data(), 2), {ptr[0], ptr[1]}, x, y); break;
      case 3: PeriodicTaylor::prepare_a(std::span<PeriodicTaylorBatch, 3>(out.data(), 3), {ptr[0], ptr[1], ptr[2]}, x, y); break;
      default: PeriodicTaylor::prepare_b(std::span<PeriodicTaylorBatch, 4>(out.data(), 4), ptr, x, y); break;
    }
    for (std::size_t j = 0; j < k; ++j) {
      ASSERT_EQ(out[j].valid, 1u);
      for (double p : {x, y, x + (y - x) * unit(rng)})
        for (int n = 0; n <= 24; ++n)
          ASSERT_TRUE(contains(out[j].c[n], quad_coefficient(channels[j], w, p, n)))
              << "trial " << trial << " channel " << j << " order " << n;
      // Containment would also hold for an arbitrarily wide interval, so the order-0 width at
      // single phases is tracked and bounded after the loop.
      if (x == y) widest0 = std::max(widest0, out[j].c[0].hi - out[j].c[0].lo);
    }
  }
  EXPECT_LT(widest0, 1e-12);
}

Channel simple(std::size_t harmonics, double w) {
  Channel ch;
  for (std::size_t i = 0; i < harmonics; ++i) ch.amplitudes.push_back({0.5 / (i + 1), -0.25 / (i + 1)});
  ch.factors = factors_for(harmonics, w);
  return ch;
}

bool all_exact_zero(const PeriodicTaylorBatch& b) {
  for (const Interval& v : b.c)
    if (!(v == Interval{0.0, 0.0})) return false;
  return true;
}

TEST(PeriodicTaylorBatch, SilenceNonFinitePhaseAndFailedChannels) {
  const Channel a = simple(5, 0.3);
  PeriodicTaylorSource silent = a.source();
  silent.silent = 1;
  silent.slope_lo = silent.slope_hi = 1e300;  // would lose the disc if it were used
  const PeriodicTaylorSource live = a.source();
  std::array<PeriodicTaylorBatch, 2> out{};
  for (auto [x, y] : {std::pair{kNaN, 0.0}, std::pair{0.0, kInf}}) {
    // Both flags start at 1, so a 0 afterwards shows that the call cleared them, even for the
    // silent channel.
    out = {PeriodicTaylorBatch{1, {}}, PeriodicTaylorBatch{1, {}}};
    PeriodicTaylor::prepare_d(out, {&silent, &live}, x, y);
    EXPECT_EQ(out[0].valid, 0u);
    EXPECT_EQ(out[1].valid, 0u);
  }
  PeriodicTaylor::prepare_d(out, {&silent, &silent}, 0.3, 0.4);
  EXPECT_TRUE(out[0].valid && out[1].valid && all_exact_zero(out[0]) && all_exact_zero(out[1]));

  // The first silent channel: the step disc takes the second one's slopes.
  PeriodicTaylor::prepare_d(out, {&silent, &live}, 0.3, 0.3 + 1e-9);
  EXPECT_TRUE(out[0].valid && all_exact_zero(out[0]));
  ASSERT_EQ(out[1].valid, 1u);
  // Half the phase width is 5e-10, so slope 9 gives a radius near 4.5e-9, well within this limit.
  // Slope 1e300 would not.
  EXPECT_LT(out[1].c[0].hi - out[1].c[0].lo, 1e-6);

  // Not silent, all amplitudes zero: valid exact zeros.
  Channel quiet = simple(3, 0.3);
  for (auto& amp : quiet.amplitudes) amp = {0.0, -0.0};
  const PeriodicTaylorSource quiet_source = quiet.source();
  PeriodicTaylorBatch one{};
  PeriodicTaylor::prepare_c(one, quiet_source, 0.1, 0.2);
  EXPECT_TRUE(one.valid && all_exact_zero(one));

  // An overflowing channel is invalid on its own.
  Channel loud = simple(5, 0.3);
  loud.amplitudes[0] = {1e308, 1e308};  // 2·Re overflows
  const PeriodicTaylorSource loud_source = loud.source();
  PeriodicTaylor::prepare_d(out, {&live, &loud_source}, 0.1, 0.1);
  EXPECT_EQ(out[0].valid, 1u);
  EXPECT_EQ(out[1].valid, 0u);

  // A lost step disc: the silent channel stays valid zeros, the others invalid.
  PeriodicTaylorSource no_slope = live;
  no_slope.slope_lo = kNaN;
  PeriodicTaylor::prepare_d(out, {&silent, &no_slope}, 0.1, 0.2);
  EXPECT_EQ(out[1].valid, 1u);  // a NaN slope saturates the radius, it does not fail
  // With cosine and sine known only to lie in [-1, 1], order 0 can fall to about -2·0.75·(1 + 1/2
  // + 1/3 + 1/4 + 1/5) = -3.4.
  EXPECT_EQ(out[1].c[0].lo <= -1.0, true);
}

TEST(PeriodicTaylorBatch, TheLongestChannelsFactorsServeAll) {
  const Channel five = simple(5, 0.3), eight = simple(8, 0.7);
  Channel five_own = five;
  five_own.factors = factors_for(5, 0.1);  // must not be used
  const PeriodicTaylorSource a = five_own.source(), b = eight.source();
  std::array<PeriodicTaylorBatch, 2> out{};
  PeriodicTaylor::prepare_d(out, {&a, &b}, 0.2, 0.2);
  PeriodicTaylorSource a_with_eight = five.source();
  // The reference is the five-harmonic channel prepared alone with the longer channel's rows.
  // Wrong rows would show from order 1 on; order 0 does not depend on w.
  a_with_eight.factors = eight.factors;
  PeriodicTaylorBatch alone{};
  PeriodicTaylor::prepare_c(alone, a_with_eight, 0.2, 0.2);
  ASSERT_EQ(out[0].valid, 1u);
  for (int n = 0; n <= 24; ++n) EXPECT_EQ(out[0].c[n], alone.c[n]) << n;

  // A tie: the later channel's rows.
  const Channel eight_b = simple(8, 0.2);
  Channel eight_a = simple(8, 0.9);
  const PeriodicTaylorSource ta = eight_a.source(), tb = eight_b.source();
  PeriodicTaylor::prepare_d(out, {&ta, &tb}, 0.2, 0.2);
  PeriodicTaylorSource ta_with_b = ta;
  ta_with_b.factors = eight_b.factors;
  PeriodicTaylor::prepare_c(alone, ta_with_b, 0.2, 0.2);
  for (int n = 0; n <= 24; ++n) EXPECT_EQ(out[0].c[n], alone.c[n]) << n;
}

TEST(PeriodicTaylorBatch, FinishRowClampsAndInitCopies) {
  Channel ch = simple(1, 0.1);
  PeriodicTaylorSource s = ch.source();
  s.order_bounds.fill(1.0);
  s.order_bounds[2] = kNaN;
  const PeriodicTaylorSource* sources[] = {&s};
  TaylorAccumulator acc{};
  // [2, 3] lies outside [-1, 1] and collapses to [1, 1], while [-0.5, 0.25] stays as it is. The
  // NaN bound at order 2 widens that order to the whole line without failing the row.
  acc[0] = {2.0, 3.0};
  acc[1] = {-0.5, 0.25};
  const Interval zero{0.0, 0.0};
  PeriodicTaylorBatch out{};
  PeriodicTaylorBatch::finish_row(out, {sources, zero, std::span<const TaylorAccumulator>(&acc, 1)}, 0);
  EXPECT_EQ(out.valid, 1u);
  EXPECT_EQ(out.c[0], (Interval{1.0, 1.0}));
  EXPECT_EQ(out.c[1], (Interval{-0.5, 0.25}));
  EXPECT_EQ(out.c[2], Interval::whole_line());
  acc[5].hi = kInf;
  PeriodicTaylorBatch::finish_row(out, {sources, zero, std::span<const TaylorAccumulator>(&acc, 1)}, 0);
  EXPECT_EQ(out.valid, 0u);
  // There is one source and one accumulator, so index 1 is out of range and fatal.
  EXPECT_DEATH(PeriodicTaylorBatch::finish_row(out, {sources, zero, std::span<const TaylorAccumulator>(&acc, 1)}, 1),
               "internal error: entered unreachable code: ");

  PeriodicTaylorBatch::init(out, Interval{0.5, 0.75}, s);
  EXPECT_EQ(out.valid, 0u);
  // init takes valid from the silent flag: a silent channel is finished once filled, a live one
  // still needs its row.
  s.silent = 1;
  PeriodicTaylorBatch::init(out, Interval{0.5, 0.75}, s);
  EXPECT_EQ(out.valid, 1u);
  for (const Interval& v : out.c) EXPECT_EQ(v, (Interval{0.5, 0.75}));
}

TEST(PhasorDiscForPhase, MidpointDiscAndItsRadius) {
  // x = y: δ is the outward step of zero, the radius that of the enclosure.
  const PhaseDisc point = PhasorDisc::for_phase(kSlope, kSlope, 0.1, 0.1);
  ASSERT_EQ(point.ok, 1u);
  EXPECT_LT(point.disc.radius, 1e-14);
  const Quad angle = 2 * testref::quad_pi() * Quad(0.1);
  EXPECT_LE(fabsq(cosq(angle) - point.disc.cos) + fabsq(sinq(angle) - point.disc.sin), Quad(point.disc.radius));
  const PhaseDisc wide = PhasorDisc::for_phase(kSlope, 2.0, 0.0, 0.01);
  // The larger slope counts: 9 times the half width 0.005 gives 0.045.
  EXPECT_NEAR(wide.disc.radius, kSlope * 0.005, 1e-12);
  // 9·0.5 = 4.5 is capped at 4, which still covers the circle, as |Δcos| + |Δsin| never exceeds
  // 2√2.
  EXPECT_EQ(PhasorDisc::for_phase(kSlope, kSlope, 0.0, 1.0).disc.radius, 4.0);
  // The difference of this pair and the sum of the next one overflow a double, yet both must
  // succeed; an infinite end must not.
  EXPECT_EQ(PhasorDisc::for_phase(kSlope, kSlope, -1e308, 1e308).ok, 1u);
  EXPECT_EQ(PhasorDisc::for_phase(kSlope, kSlope, 1e308, 1e308).ok, 1u);
  EXPECT_EQ(PhasorDisc::for_phase(kSlope, kSlope, kInf, 0.0).ok, 0u);
  const PhasorDisc lost = PhasorDisc::from_sin_cos(Interval::whole_line(), {0.5, 0.5});
  EXPECT_EQ(lost.radius, 4.0);
}

}  // namespace
}  // namespace corvina::dsp
