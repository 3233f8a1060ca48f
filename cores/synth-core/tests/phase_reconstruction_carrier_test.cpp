// The affine carrier and its spectral sum over hand-built geometries: every
// sub-interval moment against a 64-point binary128 Gauss-Legendre integral of
// the mixed waveform, the claimed counters, and the refusals and failures.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dsp/numerics/cpu_features.hpp"
#include "support/quad_gauss.hpp"
#include "support/wave_table_fixture.hpp"
#include "synth/phase_reconstruction/integration/affine/carrier.hpp"

namespace corvina::synth {
namespace {

using testfix::Quad;
using testfix::qpi;

using testfix::contains;
using testfix::Harmonics;
using testfix::kSampleRate;
using testfix::saw_wave;
using testfix::sine_wave;
using testfix::square_ish;
// The builder's tables with their cells dropped: the reader declines, and
// the carrier takes its spectral sum.
struct Table : testfix::WaveTable {
  // The flat default of 64 harmonics covers the saw of 64. A table whose frames reach higher must
  // pass its own count, as the sparse one of 200 below does.
  explicit Table(std::vector<Harmonics> frames, std::uint64_t harmonics = 64)
      : WaveTable(std::move(frames), harmonics, testfix::TableRoute::SpectralSum) {}
};

// One sample's trajectory together with what is derived from it. The context holds addresses of
// this object's own channels and slots and of the table's geometry, so a copied Sample would still
// point into the one it was copied from, and the table must outlive it.
struct Sample {
  PhaseTrajectory trajectory;
  ControlChannelSet channels;
  ChannelValueSlots slots;
  AffineCarrierContext context;

  // Builds twenty nodes with constant amplitude, position and frequency and no phase modulation.
  // Phase is in cycles and node i sits at time i - 9, so entry 9 holds start itself, entry 10
  // holds start plus one increment, and the sample under test runs between these two.
  Sample(const Table& table, double frequency, double position, double amplitude = 1.0, double start = 0.3125,
         PhaseMixtureBudget budget = {}) {
    trajectory.uniform = 1;
    trajectory.increment = frequency / kSampleRate;
    for (std::size_t i = 0; i < kTrajectoryNodes; ++i)
      trajectory.entries[i] = {start + (static_cast<double>(i) - 9.0) * trajectory.increment, 0.0, amplitude, position,
                               frequency};
    rebuild(table, budget);
  }

  // Derives the channels from the current trajectory and points the context at them. Call it again
  // after editing any node, or the context still describes the old controls. The slots are emptied
  // with it because they hold products of the previous channels' coefficients.
  void rebuild(const Table& table, PhaseMixtureBudget budget) {
    const auto cardinal = CardinalTrajectory::build(trajectory);
    EXPECT_TRUE(cardinal);
    const auto set = ControlChannelSet::from_trajectory(*cardinal);
    EXPECT_TRUE(set);
    channels = *set;
    slots = {};
    context = {&table.bound, &channels, &slots, &table.bound.geometry->levels[0].frames[0], CarrierLimits::of(budget),
               false};
  }
};

// ∫_0^1 f(S + (j + t)·P/32) B_m(t) dt for m = 0..7.
std::array<Quad, 8> reference_moments(const Table& table, const Sample& s, int j) {
  // Static, so the 64 nodes and weights are set up once and shared by every call.
  static const testfix::GaussLegendre64 gl;
  // Amplitude and position come from entry 9 alone, so this reference holds only for samples whose
  // controls are constant. Phase starts at that entry and advances by one 32nd of the increment
  // for each sub-interval.
  const MomentTrajectoryEntry& e = s.trajectory.entries[9];
  const Quad d = static_cast<Quad>(s.trajectory.increment) / 32;
  std::array<Quad, 64> f{};
  // The waveform is evaluated once per node and reused for the eight moments. The nodes lie in
  // [-1, 1], hence (x + 1) / 2 to reach t in [0, 1].
  for (int k = 0; k < 64; ++k)
    f[k] = table.value(static_cast<Quad>(e.phase) + (j + (gl.x[k] + 1) / 2) * d, e.table_position, e.amplitude);
  std::array<Quad, 8> out{};
  for (int m = 0; m < 8; ++m) {
    int k = 0;
    // The integrand ignores t when it picks the waveform value and takes the next stored one
    // instead. This relies on unit_integral calling it once per node in the order of gl.x, and on
    // k starting from zero for each m.
    out[m] = gl.unit_integral([&](Quad t) { return f[k++] * testfix::bernstein(m, t); });
  }
  return out;
}

struct TableCase {
  const char* name;
  std::vector<Harmonics> frames;
  double position;
  std::uint32_t harmonics;  // non-zero mixed harmonics
};

// With constant controls each of the 32 sub-intervals needs a single panel, so the panel counters
// must all reach exactly 32. The moments are then checked for containment first and for width
// second, since a narrow enclosure that misses the value is worthless.
TEST(AffineCarrier, ConstantControlsTakeTheCarrierAndHoldTheQuadMoments) {
  const std::vector<TableCase> cases = {
      {"sine", {sine_wave()}, 0.0, 1},
      {"saw64", {saw_wave(64)}, 0.0, 64},
      {"morph", {sine_wave(), square_ish()}, 0.3, 2},
  };
  for (const TableCase& c : cases) {
    const Table table(c.frames);
    for (double frequency : {1000.0, 5000.0, 10000.0}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(frequency));
      Sample s(table, frequency, c.position, 0.8);
      PhaseMixtureWork work;
      // A range of 0 to 32 asks for the whole sample, with b exclusive.
      const AffineCarrierOutcome out = AffineCarrier::attempt(s.context, s.trajectory, 0, 32, work);
      const auto* moments = std::get_if<SampleMoments>(&out.result);
      ASSERT_NE(moments, nullptr);
      EXPECT_EQ(work.affine_attempts, 1u);
      EXPECT_EQ(work.candidate_panels, 32u);
      EXPECT_EQ(work.stable_panels, 32u);
      EXPECT_EQ(work.affine_admitted_intervals, 32u);
      EXPECT_EQ(work.affine_harmonics, c.harmonics);
      // A table with one frame contributes one component. The morph's position falls between its
      // two frames, so both are counted.
      EXPECT_EQ(work.component_attempts, c.frames.size() == 1 ? 1u : 2u);
      EXPECT_GT(work.affine_series_terms, 0u);
      EXPECT_EQ(moments->candidate_panels, 32u);
      double widest = 0.0;
      for (int j = 0; j < 32; ++j) {
        const SubIntervalMoments& r = moments->intervals[j];
        EXPECT_EQ(r.candidate_panels, 1u);
        const std::array<Quad, 8> reference = reference_moments(table, s, j);
        for (int m = 0; m < 8; ++m) {
          const Quad q = reference[m];
          ASSERT_TRUE(contains(r.enclosures[m], q)) << "j " << j << " m " << m << " [" << r.enclosures[m].lo << ", "
                                                    << r.enclosures[m].hi << "] vs " << static_cast<double>(q);
          // The radius must meet the target the context was built with, and the midpoint must lie
          // inside its own enclosure, ends included.
          EXPECT_LE(r.radii[m], s.context.limits.accuracy_target);
          EXPECT_LE(r.enclosures[m].lo, r.midpoints[m]);
          EXPECT_LE(r.midpoints[m], r.enclosures[m].hi);
          widest = std::max(widest, r.radii[m]);
        }
      }
      // A largest radius of zero would mean that no rounding or truncation error was accounted
      // for. The figure is also recorded as a test property, so a change in tightness shows up
      // even while the test passes.
      EXPECT_GT(widest, 0.0);
      RecordProperty(std::string(c.name) + "_" + std::to_string(static_cast<int>(frequency)) + "_radius",
                     testfix::short_figure(widest));
    }
  }
}

// Three kinds of ending are told apart. A bad range fails before the attempt is counted, an
// exhausted budget fails after it is counted, and a sample the carrier does not handle is declined
// with every counter untouched.
TEST(AffineCarrier, RangesBudgetsAndRefusals) {
  const Table table({sine_wave()});
  const MomentTrajectoryEntry moving{0.0, 0.0, 1.0, 0.5, 1000.0};
  // One call and its expected ending. The index is the sub-interval the error must name, and
  // attempts_after shows whether the call got as far as counting itself.
  struct Case {
    const char* name;
    std::uint64_t a, b;
    std::uint32_t panel_budget;
    bool move_position;
    bool silent;
    double target;
    std::optional<PhaseMixtureFailure> failure;  // none: not applicable
    std::uint64_t index;
    std::uint32_t attempts_after;
  };
  // In the case that starts at 2 with a budget of 4, sub-intervals 2, 3, 4 and 5 spend the budget,
  // so the error names 6. For an invalid range the error names a, which gives 3 and 0.
  const std::vector<Case> cases = {
      {"a = b", 3, 3, 16384, false, false, 3.75e-7, PhaseMixtureFailure::InvalidInterval, 3, 0},
      {"b = 33", 0, 33, 16384, false, false, 3.75e-7, PhaseMixtureFailure::InvalidInterval, 0, 0},
      {"budget 0", 0, 32, 0, false, false, 3.75e-7, PhaseMixtureFailure::WorkBudgetExceeded, 0, 1},
      {"budget at the fifth", 2, 32, 4, false, false, 3.75e-7, PhaseMixtureFailure::WorkBudgetExceeded, 6, 1},
      {"moving position", 0, 32, 16384, true, false, 3.75e-7, std::nullopt, 0, 0},
      {"target 0", 0, 32, 16384, false, false, 0.0, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseMixtureBudget budget;
    budget.candidate_panel_budget = c.panel_budget;
    budget.accuracy_target = c.target;
    Sample s(table, 1000.0, 0.0, 1.0, 0.25, budget);
    // One node out of line is enough to make the position non-constant. Node 13 lies outside the
    // sample, yet the interpolant passes through all twenty nodes, so the position moves inside
    // the sample too. The channels have to be rebuilt for the context to see it.
    if (c.move_position) {
      s.trajectory.entries[13].table_position = moving.table_position;
      s.rebuild(table, budget);
    }
    PhaseMixtureWork work;
    const AffineCarrierOutcome out = AffineCarrier::attempt(s.context, s.trajectory, c.a, c.b, work);
    EXPECT_EQ(work.affine_attempts, c.attempts_after);
    // Declining is not an error: the result is not applicable and the work equals a fresh record,
    // so nothing was charged for the try.
    if (!c.failure) {
      EXPECT_FALSE(out.applicable());
      EXPECT_EQ(work, PhaseMixtureWork{});
      continue;
    }
    const auto* e = std::get_if<PhaseMixtureIntegrationError>(&out.result);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->failure, *c.failure);
    EXPECT_EQ(e->interval_index, c.index);
    // The failed stretch is given in units of its own sub-interval, so 0 to 1 means the whole of
    // it.
    EXPECT_EQ(e->begin, 0.0);
    EXPECT_EQ(e->end, 1.0);
    // The error carries a snapshot of the counters, which must match what the caller's record
    // shows after the failure.
    EXPECT_EQ(e->work, work);
  }
}

// Two ways to get silence end differently. A frame without harmonics is declined before anything
// is counted, while a zero amplitude on a sounding table is still integrated.
TEST(AffineCarrier, SilentFramesAndZeroAmplitude) {
  const Table silent({Harmonics{}});
  {
    Sample s(silent, 1000.0, 0.0);
    PhaseMixtureWork work;
    EXPECT_FALSE(AffineCarrier::attempt(s.context, s.trajectory, 0, 32, work).applicable());
    EXPECT_EQ(work.affine_attempts, 0u);
  }
  // An amplitude of exactly 0: the component is counted with weight [0, 0];
  // every moment is the carrier's radius around an exact zero.
  const Table table({saw_wave(8)});
  Sample s(table, 1000.0, 0.0, 0.0);
  PhaseMixtureWork work;
  const AffineCarrierOutcome out = AffineCarrier::attempt(s.context, s.trajectory, 0, 32, work);
  const auto* moments = std::get_if<SampleMoments>(&out.result);
  ASSERT_NE(moments, nullptr);
  EXPECT_EQ(work.component_attempts, 1u);
  EXPECT_EQ(work.affine_component_attempts, 1u);
  // With a weight of zero no harmonic is summed, although the component itself was counted.
  EXPECT_EQ(work.affine_harmonics, 0u);
  for (const SubIntervalMoments& r : moments->intervals)
    for (const Interval& v : r.enclosures) {
      // The enclosure is symmetric around zero and vanishingly small, but it is not required to be
      // the exact zero interval.
      EXPECT_EQ(v.lo, -v.hi);
      EXPECT_LT(v.hi, 1e-300);
    }
}

// Position 0.5 needs both frames. The first one spends the budget of 1 and the second is refused
// before it is counted, so the counter stays at 1 and the error names the first sub-interval.
TEST(AffineCarrier, ComponentBudget) {
  const Table table({sine_wave(), square_ish()});
  PhaseMixtureBudget budget;
  budget.component_budget = 1;
  Sample s(table, 1000.0, 0.5, 1.0, 0.25, budget);
  PhaseMixtureWork work;
  const AffineCarrierOutcome out = AffineCarrier::attempt(s.context, s.trajectory, 0, 32, work);
  const auto* e = std::get_if<PhaseMixtureIntegrationError>(&out.result);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->failure, PhaseMixtureFailure::ComponentBudgetExceeded);
  EXPECT_EQ(e->interval_index, 0u);
  EXPECT_EQ(work.component_attempts, 1u);
}

// Pairs weight i with frame i of level 0, so there may be no more weights than frames. The weights
// are zero-width intervals, and the components keep pointers into the table, which must outlive
// them.
AffineComponents components_of(const Table& table, std::vector<double> weights) {
  AffineComponents c;
  for (std::size_t i = 0; i < weights.size(); ++i)
    c.items[c.count++] = {&table.bound.geometry->levels[0].frames[i], Interval::point(weights[i])};
  return c;
}

// Calls the spectral sum directly, without the carrier's own checks in front, so that phase,
// advance, weights, first sub-interval and target can each be set by hand.
TEST(AffineSpectralSum, EdgeCases) {
  const Table table({sine_wave(), square_ish()});
  const AffineSampleDescription still{{0.125, 0.125}, 0.0, 1.0, 0.0, 0.0};
  {
    // No advance: every sub-interval holds the same moments.
    PhaseMixtureWork work;
    const SpectralMoments out =
        AffineCarrier::spectral_moments(table.bound, still, components_of(table, {1.0}), 0, 3.75e-7, 32, work);
    const auto* grid = std::get_if<SampleMomentGrid>(&out.result);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(work.affine_harmonics, 1u);
    // sin(2π/8)/8 for every m.
    const Quad expected = sinq(qpi() / 4) / 8;
    for (const MomentSet& row : *grid)
      for (int m = 0; m < 8; ++m) {
        EXPECT_TRUE(contains(row[m], expected));
        EXPECT_LT(row[m].hi - row[m].lo, 1e-12);
      }
  }
  {
    // A target of 0 gives no tolerance.
    PhaseMixtureWork work;
    const SpectralMoments out =
        AffineCarrier::spectral_moments(table.bound, still, components_of(table, {1.0}), 0, 0.0, 32, work);
    EXPECT_TRUE(std::holds_alternative<AffineCarrierNotApplicable>(out.result));
  }
  {
    // Frames without harmonics: all zeros and no counter moves.
    const Table empty({Harmonics{}});
    PhaseMixtureWork work;
    const SpectralMoments out =
        AffineCarrier::spectral_moments(empty.bound, still, components_of(empty, {1.0}), 0, 3.75e-7, 32, work);
    const auto* grid = std::get_if<SampleMomentGrid>(&out.result);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(work, PhaseMixtureWork{});
    // The zeros must be exact here, unlike the tiny symmetric enclosures a zero amplitude gives
    // through the whole carrier.
    for (const MomentSet& row : *grid)
      for (const Interval& v : row) EXPECT_TRUE(v.is_zero());
  }
  {
    // Harmonic 3 lives in the second frame only; sub-intervals before a stay zero.
    const AffineSampleDescription moving{{0.125, 0.125}, 0.2, 1.0, 0.0, 0.0};
    PhaseMixtureWork work;
    const SpectralMoments out = AffineCarrier::spectral_moments(table.bound, moving, components_of(table, {0.5, 0.25}),
                                                                4, 3.75e-7, 32, work);
    const auto* grid = std::get_if<SampleMomentGrid>(&out.result);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(work.affine_harmonics, 2u);  // harmonic 2 is zero in both, and no table holds a constant
    static const testfix::GaussLegendre64 gl;
    for (int j = 0; j < 32; ++j)
      for (int m = 0; m < 8; ++m) {
        // The grid has 32 rows whatever the starting index. With a = 4, rows 0 to 3 are left as
        // exact zeros and the sum starts at row 4.
        if (j < 4) {
          EXPECT_TRUE((*grid)[j][m].is_zero());
          continue;
        }
        // The reference is summed here from the harmonic lists, because these weights are given
        // directly and do not come from a table position. The factor 2 stands for a harmonic
        // together with its mirror at -k, which a real wave has in equal strength.
        const Quad q = gl.unit_integral([&](Quad t) {
          const Quad phase = static_cast<Quad>(0.125) + (j + t) * static_cast<Quad>(0.2) / 32;
          Quad f = 0;
          const Table* tb = &table;
          for (int fr = 0; fr < 2; ++fr)
            for (std::size_t k = 0; k < tb->frames[fr].size(); ++k) {
              const Quad a = 2 * qpi() * k * phase;
              f += (fr == 0 ? static_cast<Quad>(0.5) : static_cast<Quad>(0.25)) * 2 *
                   (tb->frames[fr][k].cosine * cosq(a) - tb->frames[fr][k].sine * sinq(a));
            }
          return f * testfix::bernstein(m, t);
        });
        EXPECT_TRUE(contains((*grid)[j][m], q)) << j << " " << m;
      }
  }
  {
    // The harmonic counter at its limit.
    PhaseMixtureWork work;
    // The counter is already at the largest 32-bit value, so counting one more harmonic would wrap
    // to zero. The sum must report a spent budget instead, and name the first sub-interval it was
    // asked for, here 5.
    work.affine_harmonics = 0xffffffffu;
    const SpectralMoments out =
        AffineCarrier::spectral_moments(table.bound, still, components_of(table, {1.0}), 5, 3.75e-7, 32, work);
    const auto* e = std::get_if<PhaseMixtureIntegrationError>(&out.result);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->failure, PhaseMixtureFailure::WorkBudgetExceeded);
    EXPECT_EQ(e->interval_index, 5u);
  }
}


// The whole carrier on the packed path against the scalar one: outcome,
// counters, every enclosure, midpoint and radius, also from a late first
// sub-interval and under a target the sums cannot meet.
TEST(AffineCarrier, PackedPathGivesTheScalarMoments) {
  if (!dsp::cpu_features().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  const Table sine({sine_wave()}), saw({saw_wave(64)}), morph({sine_wave(), square_ish()});
  const std::pair<const Table*, double> tables[] = {{&sine, 0.0}, {&saw, 0.0}, {&morph, 0.3}};
  // Compares doubles by their bit patterns, which tells -0.0 from 0.0, a difference that == would
  // not see.
  const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  for (const auto& [table, position] : tables)
    for (double frequency : {1000.0, 5000.0, 10000.0})
      for (double target : {3.75e-7, 1e-13})
        for (std::uint64_t a : {0u, 5u}) {
          SCOPED_TRACE(std::to_string(frequency) + " Hz, target " + std::to_string(target) + ", from " +
                       std::to_string(a));
          PhaseMixtureBudget budget;
          budget.accuracy_target = target;
          Sample s(*table, frequency, position, 0.8, 0.3125, budget);
          // Each path gets its own counters, so that a charge made by only one of them shows up in
          // the comparison.
          PhaseMixtureWork scalar_work, packed_work;
          const AffineCarrierOutcome scalar = AffineCarrier::attempt(s.context, s.trajectory, a, 32, scalar_work);
          // The same Sample serves both runs and only this switch changes between them, so a
          // difference in the result comes from the path taken.
          s.context.avx2 = true;
          const AffineCarrierOutcome packed = AffineCarrier::attempt(s.context, s.trajectory, a, 32, packed_work);
          // The index says whether the call gave moments, an error or a refusal. It is asserted
          // because the code below reads y as soon as x is known to hold moments.
          ASSERT_EQ(scalar.result.index(), packed.result.index());
          EXPECT_EQ(scalar_work, packed_work);
          const auto* x = std::get_if<SampleMoments>(&scalar.result);
          const auto* y = std::get_if<SampleMoments>(&packed.result);
          // Errors and refusals have no moments to compare; for these the outcome and the counters
          // were compared above.
          if (x == nullptr) continue;
          EXPECT_EQ(x->candidate_panels, y->candidate_panels);
          for (std::size_t j = 0; j < 32; ++j) {
            const SubIntervalMoments &p = x->intervals[j], &q = y->intervals[j];
            EXPECT_EQ(p.candidate_panels, q.candidate_panels);
            for (std::size_t m = 0; m < 8; ++m) {
              ASSERT_EQ(p.enclosures[m], q.enclosures[m]) << j << " " << m;
              ASSERT_EQ(bits(p.midpoints[m]), bits(q.midpoints[m])) << j << " " << m;
              ASSERT_EQ(bits(p.radii[m]), bits(q.radii[m])) << j << " " << m;
            }
          }
        }
}

// The packed moment rows against the scalar ones: the same outcome, counters
// and bits, also where the sums overflow, the weights are subnormal, sparse
// harmonics share a remembered plan's place, counters run out part way
// through a group of four, and rows start late.
TEST(AffineSpectralSum, PackedRowsGiveTheScalarBits) {
  if (!dsp::cpu_features().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  const Table saw({saw_wave(64)});
  const Table mixed({sine_wave(), square_ish()});
  Harmonics sparse(200);
  // Harmonics 1, 65, 129 and 193 are equal modulo 64, and so are 2 and 130, which bears on the
  // shared places named above. Moving these indices could quietly lose that case.
  for (std::size_t k : {1u, 2u, 65u, 129u, 130u, 193u}) sparse[k] = {0.01 * static_cast<double>(k % 7), -0.2 / k};
  // The count is raised from the default 64 because the frame reaches harmonic 193.
  const Table spread({sparse}, 200);
  // At 1.5e308 a frame's fourth harmonic overflows its weighted sum.
  const Harmonics loud_fourth = {{0.0, 0.0}, {0.0, 0.1}, {0.0, 0.1}, {0.0, 0.1}, {0.0, 0.9}};
  // With both weights at 1.5e308, the first three harmonics sum to 1.5e308 · 0.1 · 2 = 3e307,
  // which is finite. The fourth reaches 2.7e308, beyond the largest double of about 1.8e308, so
  // one group of four mixes finite and overflowing sums.
  const Table loud({loud_fourth, loud_fourth});
  constexpr std::uint32_t kMax = 0xffffffffu;
  struct Case {
    const Table* table;
    std::vector<double> weights;
    double start, advance, target;
    std::uint64_t a;
    std::uint32_t harmonics_used = 0, terms_used = 0;  // counters spent before the call
  };
  // The huge weights come with a target of 1e300, as an ordinary target would be far below their
  // rounding error. With kMax - 6 harmonics spent, six more can be counted, so the seventh fails
  // as the third of the second group of four. A start of 31 leaves a single row to compute.
  const Case cases[] = {
      {&saw, {1.0}, 0.3125, 0.1, 3.75e-7, 0},
      {&saw, {-0.7}, 0.0, 0.45, 3.75e-7, 0},
      {&saw, {1.0}, 0.9, 0.01, 1e-3, 7},
      {&saw, {1.0}, 0.6, 0.3, 3.75e-7, 31},
      {&mixed, {0.5, 0.25}, 0.125, 0.2, 3.75e-7, 4},
      {&mixed, {0.5, -0.25}, 0.7, 0.0, 3.75e-7, 0},
      {&mixed, {1e-310, 3e-320}, 0.2, 0.3, 3.75e-7, 0},
      {&saw, {1e307}, 0.4, 0.2, 1e300, 0},
      {&mixed, {1e308, 1e308}, 0.4, 0.05, 1e300, 0},
      {&saw, {1.7e308}, 0.4, 0.2, 1e300, 0},
      {&loud, {1.5e308, 1.5e308}, 0.4, 0.2, 1e300, 0},
      {&spread, {1.0}, 0.15, 0.002, 3.75e-7, 0},
      {&spread, {2.0}, 0.85, 0.04, 1e-4, 3},
      {&saw, {1.0}, 0.3, 0.1, 3.75e-7, 0, kMax - 6},
      {&saw, {1.0}, 0.3, 0.1, 3.75e-7, 0, 0, kMax - 40},
  };
  for (const Case& c : cases) {
    const AffineSampleDescription sample{{c.start, c.start}, c.advance, 1.0, 0.0, 0.0};
    PhaseMixtureWork scalar_work, packed_work;
    // Both records start from the same spent counters, so the two paths must run out at the same
    // point.
    scalar_work.affine_harmonics = packed_work.affine_harmonics = c.harmonics_used;
    scalar_work.affine_series_terms = packed_work.affine_series_terms = c.terms_used;
    const AffineComponents components = components_of(*c.table, c.weights);
    // The last argument picks the path, false for scalar and true for packed, and everything else
    // is identical.
    const SpectralMoments scalar =
        AffineCarrier::spectral_moments(c.table->bound, sample, components, c.a, c.target, 32, scalar_work, false);
    const SpectralMoments packed =
        AffineCarrier::spectral_moments(c.table->bound, sample, components, c.a, c.target, 32, packed_work, true);
    const std::string where = std::to_string(c.weights[0]) + " from " + std::to_string(c.start) + " by " +
                              std::to_string(c.advance) + " at " + std::to_string(c.a);
    ASSERT_EQ(scalar.result.index(), packed.result.index()) << where;
    EXPECT_EQ(scalar_work, packed_work) << where;
    // Reading the packed error directly is sound because the indices were asserted equal above.
    // Failure, sub-interval and counter snapshot must agree, so running out inside a group may not
    // charge for the lanes behind it.
    if (const auto* e = std::get_if<PhaseMixtureIntegrationError>(&scalar.result)) {
      const auto& f = std::get<PhaseMixtureIntegrationError>(packed.result);
      EXPECT_EQ(e->failure, f.failure) << where;
      EXPECT_EQ(e->interval_index, f.interval_index) << where;
      EXPECT_EQ(e->work, f.work) << where;
    }
    const auto* a = std::get_if<SampleMomentGrid>(&scalar.result);
    const auto* b = std::get_if<SampleMomentGrid>(&packed.result);
    if (a == nullptr) continue;
    // Every row is compared, including those before the starting index, so both paths must also
    // leave the skipped rows alike.
    for (std::size_t j = 0; j < 32; ++j)
      for (std::size_t m = 0; m < 8; ++m) ASSERT_EQ((*a)[j][m], (*b)[j][m]) << where << ", row " << j << " moment " << m;
  }
}

}  // namespace
}  // namespace corvina::synth
