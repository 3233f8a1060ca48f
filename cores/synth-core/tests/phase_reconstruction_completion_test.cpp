// The mixture completion of samples the affine carrier declines (a moving
// table position) over built wavetable geometries: its enclosures against a
// binary128 reference, its target and budget refusals, the dyadic left-first
// panel order, and the failure hygiene of the wavetable source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "support/quad_gauss.hpp"
#include "support/built_table_fixture.hpp"
#include "synth/phase_reconstruction/integration/mixture/completion/completion.hpp"
#include "synth/phase_reconstruction/integration/phase_mixture_integrator.hpp"

namespace corvina::synth {
namespace {

using testfix::contains;
using testfix::kRate;
using testfix::kSampleRate;
using testfix::Quad;

using testfix::BuiltTable;
using testfix::Frame;
using testfix::saw_frame;
using testfix::sine_frame;
using Table = BuiltTable;

// Phase and table position both affine in time, so the trajectory's
// interpolant is exactly the line through its nodes.
struct Moving {
  double frequency;
  double position;  // at the start of the sample
  double rate;      // position change per sample
  double amplitude = 1.0;
  double start = 0.3125;
  double turns = 0.0;  // per sample; 0 follows the frequency

  // Node 9 is the start of the sample (x = 0), so start and position are read there and the other
  // nodes extend the same lines to both sides. With position 0.3 and rate 0.002, node 0 holds 0.3
  // - 9 * 0.002 = 0.282. The phase is left unwrapped, because a jump by a whole turn would break
  // the line.
  PhaseTrajectory trajectory() const {
    PhaseTrajectory t;
    t.uniform = 1;
    // A nonzero turns replaces only the phase step; the frequency stored in every node stays as
    // given. A test can so make the phase run faster without changing the frequency control.
    t.increment = turns != 0.0 ? turns : frequency / kSampleRate;
    for (std::size_t i = 0; i < kTrajectoryNodes; ++i) {
      const double x = static_cast<double>(i) - 9.0;
      t.entries[i] = {start + x * t.increment, 0.0, amplitude, position + x * rate, frequency};
    }
    return t;
  }
};

// Gives the eight Bernstein moments of the signal over sub-interval j of 32. The variable of
// integration is local to the sub-interval and runs over [0, 1], so the result carries no factor
// 1/32. The table is evaluated once per quadrature node and the 64 values are reused for all eight
// weights.
std::array<Quad, 8> reference_moments(const Table& table, const Moving& m, int j) {
  static const testfix::GaussLegendre64 gl;
  const PhaseTrajectory t = m.trajectory();
  std::array<Quad, 64> f{};
  for (int k = 0; k < 64; ++k) {
    // Maps a node from [-1, 1] to [0, 1] and then into the sample. For j = 3 the middle of the
    // rule falls at u = 3.5 / 32 = 0.109375.
    const Quad u = (j + (gl.x[k] + 1) / 2) / 32;
    // The operands are widened before they are multiplied, so the phase and position products are
    // not rounded to double first; such an error could push the reference out of a narrow
    // enclosure.
    f[k] = m.amplitude * table.value(static_cast<Quad>(m.start) + u * static_cast<Quad>(t.increment),
                                     static_cast<Quad>(m.position) + u * static_cast<Quad>(m.rate));
  }
  std::array<Quad, 8> out{};
  for (int b = 0; b < 8; ++b) {
    int k = 0;
    // The lambda takes the stored values by count and uses x only for the weight. This holds only
    // while unit_integral calls it once per node in the order of gl.x, and k has to restart at 0
    // for each b.
    out[b] = gl.unit_integral([&](Quad x) { return f[k++] * testfix::bernstein(b, x); });
  }
  return out;
}

std::vector<Table> tables() {
  std::vector<Table> out;
  out.emplace_back("sine", std::vector<Frame>{sine_frame()}, 1);
  out.emplace_back("saw64", std::vector<Frame>{saw_frame(64)}, 64);
  out.emplace_back("morph", std::vector<Frame>{sine_frame(), saw_frame(64)}, 64);
  return out;
}

TEST(MixtureCompletion, AMovingTablePositionTakesTheCompletionAndHoldsTheQuadMoments) {
  for (const Table& table : tables()) {
    for (double frequency : {1000.0, 5000.0}) {
      SCOPED_TRACE(std::string(table.name) + " " + std::to_string(frequency));
      const Moving m{frequency, 0.3, 0.002};
      PhaseMixtureWork work;
      const PhaseMixtureOutcome out = PhaseMixtureIntegrator::integrate({}, m.trajectory(), table.bound, work);
      const auto* moments = std::get_if<SampleMoments>(&out);
      // The message is evaluated only when the assertion fails. On success the variant holds
      // moments, and std::get of the error would throw.
      ASSERT_NE(moments, nullptr) << debug_form(std::get<PhaseMixtureIntegrationError>(out));
      EXPECT_EQ(work.affine_attempts, 0u);
      // One panel for each of the 32 sub-intervals is the least a completed sample can take.
      EXPECT_GE(work.candidate_panels, 32u);
      EXPECT_EQ(moments->candidate_panels, work.candidate_panels);
      EXPECT_GE(work.stable_panels, 32u);
      double widest = 0.0;
      std::uint32_t panels = 0;
      for (int j = 0; j < 32; ++j) {
        const SubIntervalMoments& r = moments->intervals[j];
        panels += r.candidate_panels;
        const std::array<Quad, 8> q = reference_moments(table, m, j);
        for (int b = 0; b < 8; ++b) {
          ASSERT_TRUE(contains(r.enclosures[b], q[b]))
              << j << " " << b << " " << static_cast<double>(q[b]) << " [" << r.enclosures[b].lo << ", "
              << r.enclosures[b].hi << "]";
          // The integrator was given a default budget, so the default target is the one each
          // radius has to meet.
          EXPECT_LE(r.radii[b], PhaseMixtureBudget{}.accuracy_target);
          widest = std::max(widest, r.radii[b]);
        }
      }
      EXPECT_EQ(panels, work.candidate_panels);
      RecordProperty(std::string(table.name) + "_" + std::to_string(static_cast<int>(frequency)) + "_radius",
                     std::to_string(widest));
    }
  }
}

// One sub-interval run directly, with its own view of the controls.
struct Direct {
  PhaseTrajectory trajectory;
  ControlChannelSet channels;
  ChannelValueSlots values;
  ChannelProductTables tables;
  BernsteinMomentCell cell;
  ValidatedControls view;

  explicit Direct(const Table& table, const Moving& m) : trajectory(m.trajectory()) {
    const auto cardinal = CardinalTrajectory::build(trajectory);
    EXPECT_TRUE(cardinal);
    channels = *ControlChannelSet::from_trajectory(*cardinal);
    view = ValidatedControls::build(tables, channels, values, table.bound.geometry->levels[0].frames[0], cell, 0);
  }
  // The request holds the addresses of the table's binding and of this object's view, so both must
  // outlive it. The limits are derived from the budget on each call, which lets one Direct serve
  // several budgets.
  CompletionRequest request(const Table& table, const PhaseMixtureBudget& b) const {
    return {&table.bound, &view, CarrierLimits::of(b)};
  }
  SubIntervalOutcome interval(const Table& table, const PhaseMixtureBudget& b, std::uint64_t i,
                              PhaseMixtureWork& work) {
    // Each call starts from a fresh context, and its enclosure views are bound to the table's
    // geometry before the completion runs.
    CompletionContext context;
    EnclosureViews::bind(context.enclosure, *table.geometry);
    return MixtureCompletion::complete_interval(request(table, b), trajectory, i, work, context);
  }
};

TEST(MixtureCompletion, TargetsBudgetsAndDepth) {
  const Table table("saw64", {saw_frame(64)}, 64);
  const Moving m{5000.0, 0.3, 0.002};
  struct Case {
    const char* name;
    PhaseMixtureBudget budget;
    PhaseMixtureFailure failure;
  };
  // Starts from the default budget and changes one field, so each refusal below has a single
  // cause.
  auto with = [](auto edit) {
    PhaseMixtureBudget b;
    edit(b);
    return b;
  };
  const std::vector<Case> cases = {
      {"target 0", with([](auto& b) { b.accuracy_target = 0.0; }), PhaseMixtureFailure::AccuracyNotMet},
      {"negative target", with([](auto& b) { b.accuracy_target = -1e-6; }), PhaseMixtureFailure::AccuracyNotMet},
      {"NaN target", with([](auto& b) { b.accuracy_target = NAN; }), PhaseMixtureFailure::AccuracyNotMet},
      {"boundary fraction 1", with([](auto& b) { b.boundary_fraction = 1.0; }), PhaseMixtureFailure::AccuracyNotMet},
      {"boundary fraction 0", with([](auto& b) { b.boundary_fraction = 0.0; }), PhaseMixtureFailure::AccuracyNotMet},
      {"boundary limit 0", with([](auto& b) { b.boundary_panel_limit = 0; }), PhaseMixtureFailure::AccuracyNotMet},
      {"panel budget 0", with([](auto& b) { b.candidate_panel_budget = 0; }), PhaseMixtureFailure::WorkBudgetExceeded},
      {"component budget 0", with([](auto& b) { b.component_budget = 0; }),
       PhaseMixtureFailure::ComponentBudgetExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Direct d(table, m);
    PhaseMixtureWork work;
    // Stands for panels spent by earlier sub-intervals of the same sample, so the checks below can
    // tell a running count from one that restarts.
    work.candidate_panels = 5;
    const SubIntervalOutcome out = d.interval(table, c.budget, 3, work);
    const auto* e = std::get_if<PhaseMixtureIntegrationError>(&out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->failure, c.failure);
    EXPECT_EQ(e->interval_index, 3u);
    // The bounds are local to the sub-interval: [0, 1] is all of sub-interval 3, not the whole
    // sample.
    EXPECT_EQ(e->begin, 0.0);
    EXPECT_EQ(e->end, 1.0);
    // The error carries the counters as they stood at the failure, including the 5 brought in.
    EXPECT_EQ(e->work, work);
    // A budget of 0 is reached before any panel is counted; the panel
    // budget counts the sample's panels, so 5 already spent reach it too.
    if (c.failure != PhaseMixtureFailure::ComponentBudgetExceeded) {
      // The component budget is left out because its refusal comes after the panel has been
      // counted.
      EXPECT_EQ(work.candidate_panels, 5u);
    }
  }
  {
    // A sub-interval that its first panel solves.
    Direct d(table, m);
    PhaseMixtureWork work;
    work.candidate_panels = 5;
    const SubIntervalOutcome out = d.interval(table, {}, 3, work);
    const auto* r = std::get_if<SubIntervalMoments>(&out);
    ASSERT_NE(r, nullptr);
    // The result counts the sub-interval's own panels, while work runs on from 5 to 6.
    EXPECT_EQ(r->candidate_panels, 1u);
    EXPECT_EQ(work.candidate_panels, 6u);
    EXPECT_EQ(work.stable_panels, 1u);
  }
}

// Four turns per sample: a sub-interval's phase moves too far for one
// panel, so the panels split. Each budget n stops at the panel after n.
TEST(MixtureCompletion, PanelsAreDyadicAndTheLeftHalfComesFirst) {
  const Table table("saw64", {saw_frame(64)}, 64);
  Moving m{5000.0, 0.3, 0.002};
  // A sub-interval now covers 4 / 32 = 0.125 turn.
  m.turns = 4.0;
  const PhaseMixtureBudget tight;
  std::vector<std::pair<double, double>> order;
  PhaseMixtureIntegrationError last{};
  // The refused panel's bounds are the only view of the visiting order, so each round starts over
  // with one more panel allowed: n = 0 reports [0, 1], n = 1 reports [0, 0.5], n = 2 reports [0,
  // 0.25].
  for (std::uint32_t n = 0; n <= 12; ++n) {
    Direct d(table, m);
    PhaseMixtureBudget b = tight;
    b.candidate_panel_budget = n;
    PhaseMixtureWork work;
    const SubIntervalOutcome out = d.interval(table, b, 0, work);
    const auto* e = std::get_if<PhaseMixtureIntegrationError>(&out);
    // No error means that n panels were enough for the whole sub-interval, so there is no later
    // panel to list.
    if (e == nullptr) break;
    last = *e;
    if (e->failure != PhaseMixtureFailure::WorkBudgetExceeded) break;
    order.emplace_back(e->begin, e->end);
  }
  ASSERT_GE(order.size(), 3u) << debug_form(last);
  EXPECT_EQ(order[0], std::make_pair(0.0, 1.0));
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto [b, e] = order[k];
    const double width = e - b;
    int exponent = 0;
    // frexp returns a fraction in [0.5, 1), and exactly 0.5 only for a power of two: 0.25 is 0.5 *
    // 2^-1.
    EXPECT_EQ(std::frexp(width, &exponent), 0.5) << k;  // a power of two
    // The start must be a multiple of the width. [0.25, 0.5] passes; [0.25, 0.75] has a
    // power-of-two width but leaves 0.25 mod 0.5 = 0.25. Dyadic values are exact in double, so no
    // tolerance is needed.
    EXPECT_EQ(std::fmod(b, width), 0.0) << k;
    if (k == 0) continue;
    const auto [pb, pe] = order[k - 1];
    // Either the left half of the panel before, or the panel after it.
    const bool left_half = b == pb && e == pb + (pe - pb) / 2;
    // After a refused [0, 0.25] comes [0, 0.125]; after an accepted one comes [0.25, 0.5]. Only
    // the start is checked in the second case, since the next panel may be wider: [0.125, 0.25]
    // can be followed by [0.25, 0.5].
    EXPECT_TRUE(left_half || b == pe) << k << ": [" << b << ", " << e << "] after [" << pb << ", " << pe << "]";
  }
  EXPECT_EQ(order[1], std::make_pair(0.0, 0.5));
  EXPECT_EQ(order[2], std::make_pair(0.0, 0.25));
  {
    // Split to the end, the sum of the panels still holds the reference.
    Direct d(table, m);
    PhaseMixtureWork work;
    const SubIntervalOutcome out = d.interval(table, tight, 0, work);
    const auto* r = std::get_if<SubIntervalMoments>(&out);
    ASSERT_NE(r, nullptr);
    // Refused panels count too. Reaching [0, 0.25] takes [0, 1] and [0, 0.5] first, and [0.25,
    // 0.5] and [0.5, 1] still have to be covered, so at least five are needed.
    EXPECT_GT(r->candidate_panels, 3u);
    const std::array<Quad, 8> q = reference_moments(table, m, 0);
    for (int b = 0; b < 8; ++b) EXPECT_TRUE(contains(r->enclosures[b], q[b])) << b;
  }

  // With no depth to split into, the first refused panel fails at once.
  Direct d(table, m);
  PhaseMixtureBudget b = tight;
  b.maximum_depth = 0;
  PhaseMixtureWork work;
  const SubIntervalOutcome out = d.interval(table, b, 0, work);
  const auto* e = std::get_if<PhaseMixtureIntegrationError>(&out);
  ASSERT_NE(e, nullptr);
  // Either cause may refuse the first panel, so the test accepts both and fixes only the bounds
  // and the counts.
  EXPECT_TRUE(e->failure == PhaseMixtureFailure::DepthLimit || e->failure == PhaseMixtureFailure::NonfiniteEnclosure)
      << debug_name(e->failure);
  EXPECT_EQ(e->begin, 0.0);
  EXPECT_EQ(e->end, 1.0);
  // One panel and one hull call show that neither half was tried.
  EXPECT_EQ(work.candidate_panels, 1u);
  EXPECT_EQ(work.reader_hull_calls, 1u);
}

TEST(MixtureCompletion, SampleLoopSharesTheEntryCountAndStopsAtTheFirstError) {
  const Table table("sine", {sine_frame()}, 1);
  const Moving m{1000.0, 0.3, 0.002};
  Direct d(table, m);
  {
    PhaseMixtureWork work;
    work.candidate_panels = 100;
    const PhaseMixtureOutcome out = MixtureCompletion::complete_sample(d.request(table, {}), d.trajectory, work);
    const auto* s = std::get_if<SampleMoments>(&out);
    ASSERT_NE(s, nullptr);
    for (const SubIntervalMoments& r : s->intervals) EXPECT_EQ(r.candidate_panels, 1u + 3u);
    EXPECT_EQ(s->candidate_panels, 132u);
  }
  {
    PhaseMixtureBudget b;
    b.component_budget = 0;
    PhaseMixtureWork work;
    const PhaseMixtureOutcome out = MixtureCompletion::complete_sample(d.request(table, b), d.trajectory, work);
    const auto* e = std::get_if<PhaseMixtureIntegrationError>(&out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->interval_index, 0u);
    EXPECT_EQ(work.candidate_panels, 1u);  // sub-intervals 1..31 were not attempted
  }
  {
    // Through the integrator: the panel budget of 0 fails over [0, 1].
    PhaseMixtureBudget b;
    b.candidate_panel_budget = 0;
    PhaseMixtureWork work;
    // Only the trajectory is taken from d; the integrator gets the table binding itself and does
    // not see d's view.
    const PhaseMixtureOutcome out = PhaseMixtureIntegrator::integrate(b, d.trajectory, table.bound, work);
    const auto* e = std::get_if<PhaseMixtureIntegrationError>(&out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->failure, PhaseMixtureFailure::WorkBudgetExceeded);
    EXPECT_EQ(e->interval_index, 0u);
    EXPECT_EQ(e->begin, 0.0);
    EXPECT_EQ(e->end, 1.0);
    // The position still moves by 0.002 per sample, so the failure comes from the completion and
    // not from an affine attempt.
    EXPECT_EQ(work.affine_attempts, 0u);
    EXPECT_EQ(work.candidate_panels, 0u);
  }
}

}  // namespace
}  // namespace corvina::synth
