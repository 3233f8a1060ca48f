// The affine reader of wavetable cells: windows and cell spans, and whole
// samples through the carrier against binary128 Gauss-Legendre integrals of
// the piecewise polynomial frame, forwards and backwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "dsp/numerics/cpu_features.hpp"
#include "dsp/periodic/cell_polynomial.hpp"
#include "support/built_table_fixture.hpp"
#include "support/moment_reference.hpp"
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

// The four-wide windows against window one sub-interval at a time: starts
// near and on whole periods, negative and far out, [0, 0], a point, improper
// or NaN; advances either way, tiny, huge (a sum overflows) and 0; every
// range of sub-intervals. The same windows, bit for bit, or none alike.
TEST(AffineReaderCells, FourWideWindowsAreTheOnesByOne) {
  if (!dsp::cpu_features().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto start_of = [&](int kind) -> Interval {
    const double m = u(rng), r = u(rng) * 1e-12;
    switch (kind) {
      case 0: return {m - r, m + r};
      case 1: return {3.0 - r, 3.0 + r};  // straddles a whole period
      case 2: return {-7.0 * m - r, -7.0 * m};
      case 3: return {0.0, 0.0};
      case 4: return {1e6 * m, 1e6 * m};
      case 5: return {m + r, m - r};
      case 6: return {nan, m};
      default: return {1.0, 1.0 + r};
    }
  };
  const double advances[] = {0.02, -0.02, 0.3, -0.9, 1e-300, 0.0, 1.7e308, 4.0, 0.03125};
  int vector_windows = 0;
  for (int round = 0; round < 3000; ++round) {
    const AffineSampleDescription sample{start_of(round % 8), advances[(round / 8) % 9] * (0.5 + u(rng)), 1.0, 0.0,
                                         0.0};
    const std::uint64_t a = rng() % 12, b = a + rng() % (33 - a);
    std::array<PhaseWindow, 32> one{}, four{};
    const bool x = PhaseWindow::for_sub_intervals(sample, a, b, one, false);
    const bool y = PhaseWindow::for_sub_intervals(sample, a, b, four, true);
    ASSERT_EQ(x, y) << "round " << round;
    if (!x) continue;
    vector_windows += static_cast<int>(b - a);
    for (std::uint64_t i = a; i < b; ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(one[i].start), std::bit_cast<std::uint64_t>(four[i].start))
          << "round " << round << ", " << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(one[i].step), std::bit_cast<std::uint64_t>(four[i].step));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(one[i].radius), std::bit_cast<std::uint64_t>(four[i].radius))
          << "round " << round << ", " << i;
    }
  }
  EXPECT_GT(vector_windows, 10000);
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

// Both paths: the scalar one and, on AVX2 hosts, the packed one.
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
      std::vector<SampleMoments> paths;  // the scalar path, then the packed one where the host has AVX2
      for (bool avx2 : {false, true}) {
        if (avx2 && !dsp::cpu_features().avx2) continue;
        const AffineCarrierContext context{&frame.table.bound, &*channels, &slots,
                                           &frame.table.geometry->levels[0].frames[0], CarrierLimits::of({}), avx2};
        PhaseMixtureWork work;
        const AffineCarrierOutcome out = AffineCarrier::attempt(context, t, 0, 32, work);
        const auto* moments = std::get_if<SampleMoments>(&out.result);
        ASSERT_NE(moments, nullptr) << avx2;
        EXPECT_EQ(work.reader_affine_attempts, 1u);
        EXPECT_EQ(work.reader_affine_admitted_intervals, 32u);
        EXPECT_EQ(work.affine_admitted_intervals, 32u);
        EXPECT_EQ(work.affine_harmonics, 0u);
        EXPECT_GE(work.reader_cell_pieces, 32u);
        EXPECT_EQ(work.reader_cell_pieces, 32u + work.reader_cell_boundaries);
        paths.push_back(*moments);
      }
      const Quad d = static_cast<Quad>(t.increment) / 32;
      for (int j = 0; j < 32; ++j) {
        const auto reference = piecewise_moments(frame, static_cast<Quad>(t.entries[9].phase) + j * d, d, 0.75);
        for (std::size_t p = 0; p < paths.size(); ++p)
          for (int k = 0; k < 8; ++k) {
            const Interval v = paths[p].intervals[j].enclosures[k];
            ASSERT_TRUE(contains(v, reference[k])) << "path " << p << ", " << j << " " << k;
            EXPECT_LE(paths[p].intervals[j].radii[k], 3.75e-7);
          }
      }
    }
  }
}

// The 64-harmonic saw as the builder makes it: 2048 cells a frame and its
// moment tree. At 10 kHz a sub-interval crosses some 13 cells, room for
// aligned blocks of 8; at 1 kHz one or two, room for none. The sample starts
// half a cell before cell 896, so that sub-interval 0 has a block.
struct TreeSample {
  static constexpr double kStart = 895.5 / 2048.0;
  double frequency;
  PhaseTrajectory trajectory;
  AffineSampleDescription sample;
  GeometryLocation location;

  TreeSample(const testfix::BuiltTable& table, double hz) : frequency(hz) {
    const double increment = hz / kSampleRate;
    trajectory.uniform = 1;
    trajectory.increment = increment;
    for (std::size_t i = 0; i < kTrajectoryNodes; ++i)
      trajectory.entries[i] = {kStart + (static_cast<double>(i) - 9.0) * increment, 0.0, 0.75, 0.0, hz};
    sample = {{kStart, kStart}, increment, 0.75, 0.0, hz};
    location = MixtureGeometry::locate(table.bound, true, true, {0.0, 0.0}, {hz, hz}, {hz, hz}, 0.0, hz);
  }

  // The reader alone: the carrier's feasibility bound is left out.
  AffineCarrierOutcome read(const testfix::BuiltTable& table, double target, PhaseMixtureWork& work) const {
    const auto channels = ControlChannelSet::from_trajectory(*CardinalTrajectory::build(trajectory));
    ChannelValueSlots slots{};
    PhaseMixtureBudget budget;
    budget.accuracy_target = target;
    const AffineCarrierContext context{&table.bound, &*channels, &slots, &table.geometry->levels[0].frames[0],
                                       CarrierLimits::of(budget), false};
    return AffineReader::read(context, sample, location, 0, 32, 0.0, work);
  }

  // The cells sub-interval i crosses in the frame.
  std::uint64_t span_cells(std::uint64_t i) const {
    return CellSpan::make(*PhaseWindow::for_sub_interval(sample, i), 2048)->count;
  }
};

TEST(AffineReader, WholeBlocksThroughTheMomentTree) {
  testfix::BuiltTable table("saw64", {testfix::saw_frame(64)}, 64);
  MixtureFrameEntry& entry = table.geometry->frame_store[0][0];
  ASSERT_EQ(entry.cell_count, 2048u);
  ASSERT_NE(entry.moment_tree, nullptr);
  const dsp::MomentTree* tree = entry.moment_tree;
  const testfix::TrueMoments truth(table);

  struct Case {
    const char* name;
    double hz;
    bool trees;
    bool admitted;  // else a target of 1e-300 with the reader's own radius taken away: no sum meets it
    bool blocks;    // some block taken
  };
  const Case cases[] = {
      {"forwards through the trees", 10000.0, true, true, true},
      {"backwards through the trees", -10000.0, true, true, true},
      {"forwards without trees", 10000.0, false, true, false},
      {"backwards without trees", -10000.0, false, true, false},
      {"1 kHz: no walk with room for a block", 1000.0, true, true, false},
      {"a target no sum meets, through the trees", 10000.0, true, false, true},
      {"a target no sum meets, without trees", 10000.0, false, false, false},
  };
  MixtureGeometry& g = *table.geometry;
  const double slope_bound = g.phase_slope_bound, base_bound = g.reader_base_bound;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TreeSample sample(table, c.hz);
    const double target = c.admitted ? 3.75e-7 : 1e-300;
    g.phase_slope_bound = c.admitted ? slope_bound : 0.0;
    g.reader_base_bound = c.admitted ? base_bound : 0.0;
    entry.moment_tree = nullptr;
    PhaseMixtureWork cellwise;
    const AffineCarrierOutcome plain = sample.read(table, target, cellwise);
    entry.moment_tree = c.trees ? tree : nullptr;
    PhaseMixtureWork work;
    const AffineCarrierOutcome out = sample.read(table, target, work);
    EXPECT_EQ(work.reader_moment_blocks > 0, c.blocks);
    EXPECT_GE(work.reader_moment_cells, 8u * work.reader_moment_blocks);
    if (!c.admitted) {
      ASSERT_TRUE(std::holds_alternative<AffineCarrierNotApplicable>(out.result));
      // The first sub-interval is read through its blocks, then once more
      // cell by cell where it had trees; no further.
      const std::uint64_t cells = sample.span_cells(0);
      EXPECT_EQ(work.reader_moment_fallbacks, c.trees ? 1u : 0u);
      EXPECT_EQ(work.reader_cell_pieces, c.trees ? 2 * cells - work.reader_moment_cells : cells);
      EXPECT_EQ(work.reader_affine_admitted_intervals, 0u);
      continue;
    }
    const auto* moments = std::get_if<SampleMoments>(&out.result);
    ASSERT_NE(moments, nullptr);
    ASSERT_NE(std::get_if<SampleMoments>(&plain.result), nullptr);
    EXPECT_EQ(work.reader_moment_fallbacks, 0u);
    EXPECT_EQ(work.reader_affine_admitted_intervals, 32u);
    // A block stands for its cells and crosses one boundary, its far one.
    EXPECT_EQ(work.reader_cell_pieces + work.reader_moment_cells, cellwise.reader_cell_pieces);
    EXPECT_EQ(work.reader_cell_pieces + work.reader_moment_blocks, 32u + work.reader_cell_boundaries);
    const testfix::QuadMoments reference = truth.of(sample.trajectory);
    for (int j = 0; j < 32; ++j)
      for (int k = 0; k < 8; ++k)
        ASSERT_TRUE(contains(moments->intervals[j].enclosures[k], reference[j][k])) << j << " " << k;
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

// The packed path (pieces integrated a batch ahead in lanes, sums added in
// registers, admission four rows at a time) against the scalar one, which
// takes its pieces one at a time: the same outcome and the same counters when
// a counter runs out at any piece or block (before, inside and after a batch
// of read-ahead) or at the admitted intervals, when admission refuses (and
// the blocks' sub-interval is read again cell by cell), when a piece cannot
// be enclosed, when the start phase is not a point and when the reader
// declines a cell count. (The packed cell kernel rounds its own way, so the
// moments themselves are checked against binary128 above.)
TEST(AffineReader, PackedPathKeepsTheScalarOutcomesAndCounters) {
  if (!dsp::cpu_features().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::string name;
    std::uint32_t pieces_left = kMax, boundaries_left = kMax, attempts_left = kMax, admitted_left = kMax;
    double target = 3.75e-7;
    bool huge_cells = false;  // two cells on the way whose pieces cannot be enclosed
    double phase_radius = 0.0;
    std::uint64_t cell_count = 0;  // 0: the frame's own
    std::uint32_t blocks_left = kMax, block_cells_left = kMax, fallbacks_left = kMax;
    bool own_radius = true;  // else the geometry's slope and base bounds are 0 for this case
  };
  std::vector<Case> cases = {{"plain"}};
  for (std::uint32_t k : {0u, 1u, 2u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 129u})
    cases.push_back({"pieces left " + std::to_string(k), k});
  for (std::uint32_t k : {0u, 1u, 3u, 20u}) cases.push_back({"boundaries left " + std::to_string(k), kMax, k});
  cases.push_back({"no attempt left", kMax, kMax, 0});
  cases.push_back({"31 admitted intervals left", kMax, kMax, kMax, 31});
  cases.push_back({"a target no sum meets", kMax, kMax, kMax, kMax, 1e-300});
  cases.push_back({"cells that overflow", kMax, kMax, kMax, kMax, 3.75e-7, true});
  cases.push_back({"a start phase known to 1e-12", kMax, kMax, kMax, kMax, 3.75e-7, false, 1e-12});
  cases.push_back({"48 cells", kMax, kMax, kMax, kMax, 3.75e-7, false, 0.0, 48});
  for (std::uint32_t k : {0u, 1u, 5u, 40u}) {
    cases.push_back(Case{"blocks left " + std::to_string(k)});
    cases.back().blocks_left = k;
  }
  for (std::uint32_t k : {0u, 7u, 8u, 100u}) {
    cases.push_back(Case{"block cells left " + std::to_string(k)});
    cases.back().block_cells_left = k;
  }
  // Without the reader's own radius, a target of 1e-300 passes the radius
  // check and fails admission: the second pass runs.
  for (std::uint32_t k : {0u, 1u}) {
    cases.push_back(Case{"a target no sum meets without the reader's radius, fallbacks left " + std::to_string(k)});
    cases.back().fallbacks_left = k;
    cases.back().target = 1e-300;
    cases.back().own_radius = false;
  }

  // Random cells without trees, and the built saw's 2048 cells with its tree
  // (its cells copied, so that a case may spoil them).
  testfix::BuiltTable saw("saw64", {testfix::saw_frame(64)}, 64);
  const MixtureFrameEntry built = saw.geometry->frame_store[0][0];
  struct Frame {
    std::shared_ptr<MixtureGeometry> geometry;
    const RateBoundGeometry* bound;
    std::vector<dsp::CellPolynomial>* cells;
    std::vector<double> frequencies;
  };
  CellFrame small(16, 21), large(256, 261);
  std::vector<dsp::CellPolynomial> saw_cells(built.cells, built.cells + built.cell_count);
  saw.geometry->frame_store[0][0].cells = saw_cells.data();
  const Frame frames[] = {{small.table.geometry, &small.table.bound, &small.cells, {1000.0, 10000.0, -5000.0}},
                          {large.table.geometry, &large.table.bound, &large.cells, {1000.0, 10000.0, -5000.0}},
                          {saw.geometry, &saw.bound, &saw_cells, {10000.0, -10000.0}}};

  std::array<int, 3> kinds{};  // moments, failures, refusals seen
  for (const Frame& frame : frames) {
    const std::vector<dsp::CellPolynomial> cells = *frame.cells;
    const std::uint64_t m = cells.size();
    const auto first = static_cast<std::uint64_t>(0.4375 * static_cast<double>(m));
    for (const Case& c : cases) {
      std::copy(cells.begin(), cells.end(), frame.cells->begin());
      if (c.huge_cells)
        for (std::uint64_t k : {first + 2, first - 3}) (*frame.cells)[k].c.fill(1e308);
      frame.geometry->frame_store[0][0].cell_count = c.cell_count != 0 ? c.cell_count : m;
      MixtureGeometry& g = *frame.geometry;
      const double slope_bound = g.phase_slope_bound, base_bound = g.reader_base_bound;
      if (!c.own_radius) g.phase_slope_bound = g.reader_base_bound = 0.0;
      for (double frequency : frame.frequencies)
        for (std::uint64_t a : {0u, 5u}) {
          SCOPED_TRACE(c.name + ", " + std::to_string(m) + " cells at " + std::to_string(frequency) + " Hz from " +
                       std::to_string(a));
          const double increment = frequency / kSampleRate;
          PhaseTrajectory t;
          t.uniform = 1;
          t.increment = increment;
          for (std::size_t i = 0; i < kTrajectoryNodes; ++i)
            t.entries[i] = {0.4375 + (static_cast<double>(i) - 9.0) * increment, 0.0, 0.75, 0.0, frequency};
          const auto channels = ControlChannelSet::from_trajectory(*CardinalTrajectory::build(t));
          ChannelValueSlots slots{};
          PhaseMixtureBudget budget;
          budget.accuracy_target = c.target;
          AffineCarrierContext context{frame.bound, &*channels, &slots, &frame.geometry->levels[0].frames[0],
                                       CarrierLimits::of(budget), false};
          const AffineSampleDescription sample{
              {0.4375 - c.phase_radius, 0.4375 + c.phase_radius}, increment, 0.75, 0.0, frequency};
          const GeometryLocation location = MixtureGeometry::locate(
              *frame.bound, true, true, {0.0, 0.0}, {frequency, frequency}, {frequency, frequency}, 0.0, frequency);
          PhaseMixtureWork start;
          start.reader_cell_pieces = kMax - c.pieces_left;
          start.reader_cell_boundaries = kMax - c.boundaries_left;
          start.reader_affine_attempts = kMax - c.attempts_left;
          start.reader_affine_admitted_intervals = kMax - c.admitted_left;
          start.reader_moment_blocks = kMax - c.blocks_left;
          start.reader_moment_cells = kMax - c.block_cells_left;
          start.reader_moment_fallbacks = kMax - c.fallbacks_left;

          PhaseMixtureWork scalar_work = start, packed_work = start;
          const AffineCarrierOutcome scalar = AffineReader::read(context, sample, location, a, 32, 0.0, scalar_work);
          context.avx2 = true;
          const AffineCarrierOutcome packed = AffineReader::read(context, sample, location, a, 32, 0.0, packed_work);
          ASSERT_EQ(scalar.result.index(), packed.result.index());
          EXPECT_EQ(scalar_work, packed_work);
          if (const auto* e = std::get_if<PhaseMixtureIntegrationError>(&scalar.result)) {
            const auto& f = std::get<PhaseMixtureIntegrationError>(packed.result);
            EXPECT_EQ(e->failure, f.failure);
            EXPECT_EQ(e->interval_index, f.interval_index);
            EXPECT_EQ(e->work, f.work);
            ++kinds[1];
            continue;
          }
          const auto* x = std::get_if<SampleMoments>(&scalar.result);
          if (x == nullptr) {
            ++kinds[2];
            continue;
          }
          ++kinds[0];
          const auto& y = std::get<SampleMoments>(packed.result);
          EXPECT_EQ(x->candidate_panels, y.candidate_panels);
          for (std::size_t j = a; j < 32; ++j)
            EXPECT_EQ(x->intervals[j].candidate_panels, y.intervals[j].candidate_panels) << j;
        }
      g.phase_slope_bound = slope_bound;
      g.reader_base_bound = base_bound;
    }
  }
  for (int n : kinds) EXPECT_GT(n, 0);
  std::printf("reader paths: %d samples of moments, %d failures, %d refusals alike\n", kinds[0], kinds[1], kinds[2]);
}

}  // namespace
}  // namespace corvina::synth
