// The affine reader of wavetable cells: windows and cell spans, and whole
// samples through the carrier against binary128 Gauss-Legendre integrals of
// the piecewise polynomial frame, forwards and backwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "dsp/periodic/cell_polynomial.hpp"
#include "support/quad_gauss.hpp"
#include "support/wave_table_fixture.hpp"
#include "synth/phase_reconstruction/integration/affine/carrier.hpp"
#include "synth/phase_reconstruction/integration/affine/reader/moments.hpp"

namespace corvina::synth {
namespace {

using testfix::contains;
using testfix::kSampleRate;
using testfix::Quad;

TEST(AffineReaderCells, WindowsAndSpans) {
  const AffineSampleDescription sample{{2.25, 2.25}, 0.32, 1.0, 0.0, 0.0};
  const auto w = PhaseWindow::for_sub_interval(sample, 4);
  ASSERT_TRUE(w);
  EXPECT_NEAR(w->start, 0.25 + 0.04, 1e-15);  // reduced by two periods
  EXPECT_EQ(w->step, 0.01);
  EXPECT_LT(w->radius, 1e-15);

  struct Case {
    const char* name;
    double start, step;
    std::uint64_t cells;
    bool present;
    std::int64_t first, direction;
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {"zero step", 0.3, 0.0, 16, true, 4, 1, 1},
      {"forward", 0.3, 0.1, 16, true, 4, 1, 3},       // x 4.8 .. 6.4
      {"backward on a boundary", 0.25, -0.1, 16, true, 3, -1, 2},  // x 4 .. 2.4: cells 3, 2
      {"backward inside", 0.3, -0.1, 16, true, 4, -1, 2},  // x 4.8 .. 3.2
      {"a step of 128 cells touches a 129th", 0.0, 0.5, 256, false, 0, 0, 0},
      {"127 cells", 0.0, 127.0 / 256.0, 256, true, 0, 1, 128},
      {"4 cells", 0.3, 0.01, 4, false, 0, 0, 0},
      {"131072 cells", 0.3, 0.0, 131072, false, 0, 0, 0},
      {"48 cells", 0.3, 0.0, 48, false, 0, 0, 0},
      {"step beyond 128 cells", 0.3, 0.6, 256, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto span = CellSpan::make({c.start, c.step, 0.0}, c.cells);
    ASSERT_EQ(span.has_value(), c.present);
    if (!span) continue;
    EXPECT_EQ(span->first, c.first);
    EXPECT_EQ(span->direction, c.direction);
    EXPECT_EQ(span->count, c.count);
  }
}

// One frame of M random degree-7 cells.
struct CellFrame {
  std::vector<dsp::CellPolynomial> cells;
  testfix::WaveTable table{{testfix::Harmonics{}}};

  explicit CellFrame(std::uint64_t m, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    cells.resize(m);
    double bound = 0.0;
    for (auto& c : cells) {
      double s = 0.0;
      for (double& x : c.c) s += std::fabs(x = u(rng));
      bound = std::max(bound, s);
    }
    MixtureGeometry& g = *table.geometry;
    g.frame_store[0][0] = {cells.data(), m, nullptr};
    FrameRecord& r = g.levels[0].frames[0];
    r.bounds.fill(bound);
    r.scale = bound;
    g.carrier_scale = bound;
    g.phase_slope_bound = 7.0 * bound * static_cast<double>(m);
    g.reader_base_bound = 0.0;
  }

  Quad value(Quad phase) const {
    const Quad m = static_cast<Quad>(cells.size());
    Quad p = phase - floorq(phase);
    Quad x = p * m;
    auto k = static_cast<std::size_t>(x);
    if (k >= cells.size()) k = cells.size() - 1;
    const Quad local = x - k;
    Quad y = 0;
    for (int j = 7; j >= 0; --j) y = y * local + cells[k].c[j];
    return y;
  }
};

// ∫_0^1 f(s + d t) B_m(t) dt, split where the phase crosses cell boundaries.
std::array<Quad, 8> piecewise_moments(const CellFrame& f, Quad s, Quad d, Quad amplitude) {
  static const testfix::GaussLegendre64 gl;
  const Quad m = static_cast<Quad>(f.cells.size());
  std::vector<Quad> cuts = {0, 1};
  if (d != 0) {
    const Quad x0 = s * m, x1 = (s + d) * m;
    for (Quad b = ceilq(fminq(x0, x1)); b <= fmaxq(x0, x1); b += 1) {
      const Quad t = (b / m - s) / d;
      if (t > 0 && t < 1) cuts.push_back(t);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  std::array<Quad, 8> out{};
  for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
    const Quad a = cuts[c], b = cuts[c + 1];
    for (int k = 0; k < 64; ++k) {
      const Quad t = a + (b - a) * (gl.x[k] + 1) / 2;
      const Quad v = amplitude * f.value(s + d * t) * gl.w[k] * (b - a) / 2;
      for (int i = 0; i < 8; ++i) out[i] += v * testfix::bernstein(i, t);
    }
  }
  return out;
}

TEST(AffineReader, CellSamplesHoldTheQuadMomentsForwardsAndBackwards) {
  for (std::uint64_t m : {16u, 256u}) {
    const CellFrame frame(m, 11 + m);
    for (double frequency : {1000.0, 10000.0, -5000.0}) {
      SCOPED_TRACE(std::to_string(m) + " cells at " + std::to_string(frequency));
      PhaseTrajectory t;
      t.uniform = 1;
      t.increment = frequency / kSampleRate;
      for (std::size_t i = 0; i < kTrajectoryNodes; ++i)
        t.entries[i] = {0.4375 + (static_cast<double>(i) - 9.0) * t.increment, 0.0, 0.75, 0.0, frequency};
      const auto cardinal = CardinalTrajectory::build(t);
      ASSERT_TRUE(cardinal);
      const auto channels = ControlChannelSet::from_trajectory(*cardinal);
      ASSERT_TRUE(channels);
      ChannelValueSlots slots{};
      const AffineCarrierContext context{&frame.table.bound, &*channels, &slots,
                                         &frame.table.geometry->levels[0].frames[0], CarrierLimits::of({}), false};
      PhaseMixtureWork work;
      const AffineCarrierOutcome out = AffineCarrier::attempt(context, t, 0, 32, work);
      const auto* moments = std::get_if<SampleMoments>(&out.result);
      ASSERT_NE(moments, nullptr);
      EXPECT_EQ(work.reader_affine_attempts, 1u);
      EXPECT_EQ(work.reader_affine_admitted_intervals, 32u);
      EXPECT_EQ(work.affine_admitted_intervals, 32u);
      EXPECT_EQ(work.affine_harmonics, 0u);
      EXPECT_GE(work.reader_cell_pieces, 32u);
      EXPECT_EQ(work.reader_cell_pieces, 32u + work.reader_cell_boundaries);
      const Quad d = static_cast<Quad>(t.increment) / 32;
      for (int j = 0; j < 32; ++j) {
        const auto reference = piecewise_moments(frame, static_cast<Quad>(t.entries[9].phase) + j * d, d, 0.75);
        for (int k = 0; k < 8; ++k) {
          const Interval v = moments->intervals[j].enclosures[k];
          ASSERT_TRUE(contains(v, reference[k])) << j << " " << k;
          EXPECT_LE(moments->intervals[j].radii[k], 3.75e-7);
        }
      }
    }
  }
}

TEST(AffineReader, RefusalsFallToTheSpectralSum) {
  // 48 cells: the reader declines, the spectral sum (no harmonics) gives zeros.
  CellFrame frame(16, 3);
  frame.table.geometry->frame_store[0][0].cell_count = 48;
  PhaseTrajectory t;
  t.uniform = 1;
  t.increment = 0.02;
  for (std::size_t i = 0; i < kTrajectoryNodes; ++i)
    t.entries[i] = {0.1 + (static_cast<double>(i) - 9.0) * t.increment, 0.0, 1.0, 0.0, 960.0};
  const auto channels = ControlChannelSet::from_trajectory(*CardinalTrajectory::build(t));
  ChannelValueSlots slots{};
  const AffineCarrierContext context{&frame.table.bound, &*channels, &slots,
                                     &frame.table.geometry->levels[0].frames[0], CarrierLimits::of({}), false};
  PhaseMixtureWork work;
  const AffineCarrierOutcome out = AffineCarrier::attempt(context, t, 0, 32, work);
  ASSERT_TRUE(std::holds_alternative<SampleMoments>(out.result));
  EXPECT_EQ(work.reader_affine_attempts, 1u);
  EXPECT_EQ(work.reader_affine_admitted_intervals, 0u);
  EXPECT_EQ(work.reader_cell_pieces, 0u);

  // The attempt counter at its limit fails the read at a.
  PhaseMixtureWork full;
  full.reader_affine_attempts = 0xffffffffu;
  const AffineSampleDescription sample{{0.1, 0.1}, 0.02, 1.0, 0.0, 960.0};
  const GeometryLocation location = MixtureGeometry::locate(frame.table.bound, true, true, {0.0, 0.0},
                                                            {960.0, 960.0}, {960.0, 960.0}, 0.0, 960.0);
  const AffineCarrierOutcome failed = AffineReader::read(context, sample, location, 7, 32, 0.0, full);
  const auto* e = std::get_if<PhaseMixtureIntegrationError>(&failed.result);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->failure, PhaseMixtureFailure::WorkBudgetExceeded);
  EXPECT_EQ(e->interval_index, 7u);
}

}  // namespace
}  // namespace corvina::synth
