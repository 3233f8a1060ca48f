// Building a wavetable's mixture geometry from its frames: the cells, bounds,
// Taylor data and moment trees against binary128 evaluations of the frames'
// harmonics, bank frames, binding of built tables, and the refusals.
#include <gtest/gtest.h>
#include <quadmath.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "dsp/periodic/taylor/batch.hpp"
#include "support/reconstruction_fixture.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry_builder.hpp"

namespace corvina::synth {
namespace {

using testfix::Quad;
constexpr double kRate = 48000.0 * 32.0;

// Widening a double to binary128 is exact, so the comparison adds no rounding of its own.
bool contains(Interval v, Quad x) { return static_cast<Quad>(v.lo) <= x && x <= static_cast<Quad>(v.hi); }

// f^(n)(φ) / n! of the frame's harmonics, in binary128.
Quad taylor_coefficient(const FrameRecord& r, Quad phi, int n) {
  // The reference reads the Taylor amplitudes, not the record's harmonics field.
  // FrameRecordsBoundAndCarryTheQuadTaylorCoefficients checks that the two agree, which lets the
  // other tests rely on this one source.
  return testfix::harmonic_taylor_coefficient(r.taylor.amplitudes, phi, n);
}
Quad wave(const FrameRecord& r, Quad phi) { return taylor_coefficient(r, phi, 0); }

// Horner's scheme from the highest power down, with x the fraction along the cell from 0 to 1.
// Working in binary128 keeps the error of this evaluation far below the distances being tested.
Quad cell_value(const dsp::CellPolynomial& p, Quad x) {
  Quad y = p.c[7];
  for (int k = 6; k >= 0; --k) y = y * x + p.c[k];
  return y;
}

// The frame's cell polynomial at phase φ in [0, 1).
Quad cells_at(const MixtureFrameEntry& e, Quad phi) {
  const Quad pos = phi * static_cast<Quad>(e.cell_count);
  // The minimum keeps a phase that rounds up to the end of the period in the last cell, read at or
  // near x = 1.
  const std::uint64_t j = std::min<std::uint64_t>(e.cell_count - 1, static_cast<std::uint64_t>(pos));
  return cell_value(e.cells[j], pos - j);
}

SpectralFrame odd_square(std::size_t harmonics) {
  SpectralFrame f;
  // Entry k - 1 holds harmonic k, so the even harmonics are stored as zeros to keep the odd ones
  // in their places.
  for (std::size_t k = 1; k <= harmonics; ++k) f.harmonics.push_back({0.0, k % 2 ? -0.6 / k : 0.0});
  return f;
}

// A sine coefficient of -0.5 stands for a sine of amplitude 1: coefficients are half the amplitude
// with the sign reversed.
std::vector<SpectralLevel> sine_table() { return {{{SpectralFrame{{{0.0, -0.5}}}}, 1}}; }

std::vector<SpectralLevel> morph_table() {
  const SpectralFrame sine{{{0.0, -0.5}}};
  // The square's highest nonzero harmonic, 15 or 7, lies one below its level's count, so tests can
  // tell the top sounding harmonic from the level's size. The sine is the same in both levels, and
  // only the square changes between them.
  return {{{sine, odd_square(15)}, 16}, {{sine, odd_square(7)}, 8}};
}

// One period of a band-limited saw in float samples: Σ (−1)^(k+1) sin(2πkφ) / k.
WavetableBank saw_bank(std::size_t harmonics, std::size_t length, float offset = 0.0f) {
  std::vector<float> samples(length);
  for (std::size_t i = 0; i < length; ++i) {
    double v = 0.0;
    for (std::size_t k = 1; k <= harmonics; ++k)
      v += (k % 2 ? 0.6 : -0.6) * std::sin(2.0 * M_PI * k * i / length) / k;
    // Summing in double and narrowing once leaves about one float rounding per sample, which the
    // tolerances of the bank test have to allow for.
    samples[i] = static_cast<float>(v) + offset;
  }
  return {{{{samples}, harmonics}}};
}

SharedMixtureGeometry built(std::span<const SpectralLevel> levels) {
  // A refusal is reported here with its text and comes back as null, so a caller can still assert
  // on the pointer.
  auto g = build_mixture_geometry(levels);
  EXPECT_TRUE(g) << (g ? "" : text(g.error()));
  return g ? *g : nullptr;
}

struct Table {
  const char* name;
  SharedMixtureGeometry geometry;
};
std::vector<Table> tables() {
  // The saw goes through the sample bank overload and the other two through the spectral one, so
  // the tests that loop over these tables cover both ways of building.
  auto saw = build_mixture_geometry(saw_bank(64, 1024));
  EXPECT_TRUE(saw);
  return {{"sine", built(sine_table())}, {"saw", *saw}, {"morph", built(morph_table())}};
}

// The expected counts are 32 cells per harmonic, with a floor of 8 and a ceiling of 65536. For 64
// harmonics that is 2048, while 3449 would need 110368 and meets the ceiling.
TEST(MixtureGeometryBuilder, CellCounts) {
  const struct {
    std::uint64_t harmonics, cells;
  } cases[] = {{0, 8}, {1, 32}, {2, 64}, {16, 512}, {64, 2048}, {3449, 65536}, {100000, 65536}};
  for (const auto& c : cases) EXPECT_EQ(cells_per_frame(c.harmonics), c.cells) << c.harmonics;
}

TEST(MixtureGeometryBuilder, CellsStayWithinTheirStatedDistanceOfTheQuadWaveform) {
  std::mt19937_64 rng(1134);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const Table& t : tables()) {
    ASSERT_TRUE(t.geometry) << t.name;
    const MixtureGeometry& g = *t.geometry;
    // One distance is stated for the whole table, so it has to hold for the worst frame of every
    // level.
    const double distance = g.reader_base_bound;
    EXPECT_GT(distance, 0.0) << t.name;
    EXPECT_LT(distance, 1e-9 * g.carrier_scale) << t.name;  // close enough to read against 3.75e-7
    for (std::size_t v = 0; v < g.levels.size(); ++v)
      for (std::size_t j = 0; j < g.levels[v].frame_count; ++j) {
        const MixtureFrameEntry& e = g.frame_store[v][j];
        const FrameRecord& r = g.levels[v].frames[j];
        EXPECT_EQ(e.cell_count, cells_per_frame(g.levels[v].harmonics));
        for (int i = 0; i < 600; ++i) {
          // Random phases, and every tenth on a cell edge from both sides.
          Quad phi = unit(rng);
          // The cell count is a power of two, so this quotient is exact and cells_at lands on the
          // start of a cell, at x = 0.
          if (i % 10 == 0) phi = static_cast<Quad>(rng() % e.cell_count) / e.cell_count;
          const Quad err = fabsq(cells_at(e, phi) - wave(r, phi));
          ASSERT_LE(err, static_cast<Quad>(distance)) << t.name << " level " << v << " frame " << j << " phase "
                                                      << static_cast<double>(phi);
          if (i % 10 == 0 && phi > 0) {
            // An edge belongs to two cells. At phase 5/32 of 32 cells, cells_at has read cell 5 at
            // x = 0, and this reads cell 4 at x = 1. Phase 0 is left out because no cell comes
            // before it.
            const std::uint64_t c = static_cast<std::uint64_t>(phi * e.cell_count) - 1;
            ASSERT_LE(fabsq(cell_value(e.cells[c], 1) - wave(r, phi)), static_cast<Quad>(distance)) << t.name;
          }
          // The fallback range must hold the harmonic waveform itself, not merely the cells that
          // approximate it.
          ASSERT_TRUE(contains(g.fallback_ranges[v][j], wave(r, phi))) << t.name;
        }
        // The grid encloses the cells over a short phase interval.
        const double x0 = unit(rng), x1 = x0 + 0.5 / e.cell_count;
        const Interval hull = dsp::FrameGrid::enclose(g.frame_grids[v], j, x0, x1, g.fallback_ranges[v][j]);
        for (int i = 0; i <= 8; ++i) {
          const Quad phi = x0 + (x1 - x0) * i / 8.0;
          ASSERT_TRUE(contains(hull, cells_at(e, phi - floorq(phi)))) << t.name;
        }
      }
  }
}

TEST(MixtureGeometryBuilder, FrameRecordsBoundAndCarryTheQuadTaylorCoefficients) {
  std::mt19937_64 rng(1135);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const Table& t : tables()) {
    const MixtureGeometry& g = *t.geometry;
    for (const MixtureLevel& level : g.levels)
      for (const FrameRecord& r : level.frames) {
        // Slot 0 is the constant term and stays zero, so a level of 64 harmonics has 65 entries
        // here but 64 Taylor amplitudes. That is the reason for the k - 1 below.
        EXPECT_EQ(r.harmonics.size(), level.harmonics + 1) << t.name;
        EXPECT_EQ(r.harmonics[0].cosine, 0.0);
        EXPECT_EQ(r.harmonics[0].sine, 0.0);
        // The spectral sum reads the harmonics, the Taylor preparation the amplitudes.
        ASSERT_EQ(r.taylor.amplitudes.size(), level.harmonics);
        for (std::size_t k = 1; k <= level.harmonics; ++k) {
          EXPECT_EQ(r.taylor.amplitudes[k - 1].re, r.harmonics[k].cosine);
          EXPECT_EQ(r.taylor.amplitudes[k - 1].im, r.harmonics[k].sine);
        }
        // A normal value excludes zero, subnormals, infinities and NaN in one check.
        EXPECT_TRUE(std::isnormal(r.scale)) << t.name;
        EXPECT_GE(r.cauchy_parameter, 1u);
        EXPECT_EQ(r.taylor.silent, 0u);
        // For these sounding frames the parameter is exactly the highest nonzero harmonic: the
        // entry at it is nonzero and the sines above it are zero. For the morph's square in the
        // 16-harmonic level it is 15.
        const std::size_t top = r.cauchy_parameter;
        EXPECT_TRUE(r.harmonics[top].cosine != 0.0 || r.harmonics[top].sine != 0.0) << t.name;
        for (std::size_t k = top + 1; k < r.harmonics.size(); ++k) EXPECT_EQ(r.harmonics[k].sine, 0.0);
        for (int i = 0; i < 20; ++i) {
          const double phi = unit(rng);
          // Samples the low orders, one in the middle and the last two; 24 is the highest order
          // that the batch below carries.
          for (int n : {0, 1, 2, 7, 23, 24})
            ASSERT_LE(fabsq(taylor_coefficient(r, phi, n)), static_cast<Quad>(r.coefficient_bound(n)))
                << t.name << " order " << n;
          dsp::PeriodicTaylorBatch batch;
          // Both ends of the phase range are the same point, so the enclosures have only rounding
          // to cover and are compared with the exact coefficient at that phase.
          dsp::PeriodicTaylor::prepare_c(batch, r.taylor, phi, phi);
          ASSERT_EQ(batch.valid, 1u);
          for (int n = 0; n < 25; ++n)
            ASSERT_TRUE(contains(batch.c[n], taylor_coefficient(r, phi, n))) << t.name << " order " << n;
        }
      }
  }
}

TEST(MixtureGeometryBuilder, TableBoundsHoldOverTheQuadWaveforms) {
  for (const Table& t : tables()) {
    const MixtureGeometry& g = *t.geometry;
    ASSERT_EQ(g.step_bounds.size(), g.levels.size());
    // A step bound compares a level with the one after it, so the last level has nothing to differ
    // from.
    EXPECT_EQ(g.step_bounds.back(), 0.0) << t.name;
    EXPECT_GT(g.base_bound, 0.0);
    EXPECT_LT(g.base_bound, 1e-14 * g.carrier_scale);
    // These maxima come from samples and can only fall short of the true ones. A stated bound
    // below them is therefore certainly wrong, while one above them is merely not contradicted.
    Quad largest = 0, slope = 0, frame_step = 0;
    std::vector<Quad> level_step(g.levels.size(), 0);
    for (int i = 0; i < 600; ++i) {
      const Quad phi = (i + static_cast<Quad>(0.5)) / 600;
      for (std::size_t v = 0; v < g.levels.size(); ++v) {
        const auto& frames = g.levels[v].frames;
        for (std::size_t j = 0; j < frames.size(); ++j) {
          largest = fmaxq(largest, fabsq(wave(frames[j], phi)));
          // The order 1 coefficient is the first derivative, since 1! is 1.
          slope = fmaxq(slope, fabsq(taylor_coefficient(frames[j], phi, 1)));
          // Neighbouring frames are compared at the same phase, because that difference is what a
          // move between frames can add to the output.
          if (j + 1 < frames.size()) frame_step = fmaxq(frame_step, fabsq(wave(frames[j + 1], phi) - wave(frames[j], phi)));
          if (v + 1 < g.levels.size())
            level_step[v] = fmaxq(level_step[v], fabsq(wave(frames[j], phi) - wave(g.levels[v + 1].frames[j], phi)));
        }
      }
    }
    EXPECT_GE(static_cast<Quad>(g.carrier_scale), largest) << t.name;
    EXPECT_LE(static_cast<Quad>(g.carrier_scale), 4 * largest) << t.name;  // a bound, yet not a useless one
    EXPECT_GE(static_cast<Quad>(g.phase_slope_bound), slope) << t.name;
    EXPECT_GE(static_cast<Quad>(g.frame_step_bound), frame_step) << t.name;
    for (std::size_t v = 0; v < g.levels.size(); ++v)
      EXPECT_GE(static_cast<Quad>(g.step_bounds[v]), level_step[v]) << t.name << " level " << v;
  }
  const SharedMixtureGeometry morph = built(morph_table());
  // The morph's frames and levels really differ, so a bound of zero would be wrong there, whereas
  // the sine table has one frame and no neighbour to step to.
  EXPECT_GT(morph->frame_step_bound, 0.5);
  EXPECT_GT(morph->step_bounds[0], 0.0);
  EXPECT_EQ(built(sine_table())->frame_step_bound, 0.0);
}

// ∫_l^u G((t − l) / (u − l))·B_k(t) dt of the f cells from s, exactly in
// binary128: each cell's polynomial times B_k along the cell, term by term.
Quad block_moment(const MixtureFrameEntry& e, std::uint64_t s, std::uint64_t f, int k, Quad l, Quad u) {
  // The binomials of 7, which make B_k(t) = C(7, k) t^k (1 - t)^(7 - k), the Bernstein basis of
  // degree 7.
  static const int binomial[8] = {1, 7, 21, 35, 35, 21, 7, 1};
  Quad total = 0;
  for (std::uint64_t i = 0; i < f; ++i) {
    const Quad a = l + (u - l) * i / f, b = (u - l) / f;  // t = a + b·x over the cell
    // Coefficients in x of the product built so far, starting from the constant 1. The degree ends
    // at 7, so the upper half of the array stays zero.
    Quad poly[16] = {1};
    int degree = 0;
    for (int m = 0; m < 7; ++m) {
      // Of the seven linear factors, the first k are t = a + b·x and the rest are 1 - t = (1 - a)
      // - b·x. For k = 2 that is two of the former and five of the latter.
      const Quad c0 = m < k ? a : 1 - a, c1 = m < k ? b : -b;
      // Runs from the top degree down so that poly[d - 1] still holds its value from before this
      // factor. Going upward would use entries that were already multiplied.
      for (int d = degree + 1; d >= 0; --d) poly[d] = poly[d] * c0 + (d > 0 ? poly[d - 1] * c1 : 0);
      ++degree;
    }
    Quad integral = 0;
    for (int p = 0; p <= 7; ++p)
      for (int q = 0; q <= 7; ++q) integral += static_cast<Quad>(e.cells[s + i].c[p]) * poly[q] / (p + q + 1);
    // The factor b turns the integral over x into one over t, and the binomial was left out of
    // poly until here.
    total += binomial[k] * integral * b;
  }
  return total;
}

TEST(MixtureGeometryBuilder, MomentTreeRecordsHoldTheQuadBlockMoments) {
  const SharedMixtureGeometry sine = built(sine_table()), morph = built(morph_table());
  // One table with a single frame and one entry from a later level and frame, so the trees are not
  // checked for the first entry alone.
  const MixtureFrameEntry* entries[] = {&sine->frame_store[0][0], &morph->frame_store[1][1]};
  for (const MixtureFrameEntry* e : entries) {
    ASSERT_NE(e->moment_tree, nullptr);
    const dsp::MomentTree& tree = *e->moment_tree;
    EXPECT_EQ(tree.length, e->cell_count);
    // One record per aligned block of 8 cells or more. For 32 cells that is 4 + 2 + 1 = 7 = 32 / 4
    // - 1.
    EXPECT_EQ(tree.records.size(), e->cell_count / 4 - 1);
    // Visits the aligned blocks of each size, from 8 cells up to the whole frame.
    for (std::uint64_t f = 8; f <= e->cell_count; f *= 2)
      for (std::uint64_t s = 0; s < e->cell_count; s += f) {
        const auto span = dsp::MomentTree::span(tree, s, f);
        ASSERT_TRUE(span);
        if (span->elements != f) continue;  // a larger aligned block starts here
        for (int k = 0; k < 8; ++k)
          ASSERT_TRUE(contains(span->record->c[k], block_moment(*e, s, f, k, 0, 1))) << f << " " << s << " " << k;
        // The tree's own integration over a sub-range reads the records as
        // the block's moments along t.
        const auto part = dsp::MomentTree::integrate(*span->record, false, {0.25, 0.25}, {0.75, 0.75});
        ASSERT_TRUE(part);
        for (int k = 0; k < 8; ++k)
          ASSERT_TRUE(contains((*part)[k], block_moment(*e, s, f, k, static_cast<Quad>(0.25), static_cast<Quad>(0.75)))) << f << " " << s << " " << k;
      }
  }
}

TEST(MixtureGeometryBuilder, BankFramesGiveTheirSpectrumWithoutTheMean) {
  const WavetableBank bank = saw_bank(64, 1024, 0.25f);
  auto g = build_mixture_geometry(bank);
  ASSERT_TRUE(g);
  // The samples carry a mean of 0.25 that the record must not, so the comparison below subtracts
  // it from them.
  const FrameRecord& r = (*g)->levels[0].frames[0];
  EXPECT_EQ((*g)->levels[0].harmonics, 64u);
  EXPECT_EQ(r.cauchy_parameter, 64u);
  const std::vector<float>& samples = bank.levels[0].frames[0];
  for (std::size_t i = 0; i < samples.size(); i += 7)
    ASSERT_NEAR(static_cast<double>(wave(r, static_cast<Quad>(i) / samples.size())), samples[i] - 0.25, 2e-6) << i;
  // Harmonics above the level's count are not taken.
  auto fewer = frame_spectrum(samples, 10);
  // The samples hold 64 harmonics but only 10 are asked for, so the count limits the result and
  // not the content.
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->harmonics.size(), 10u);
  EXPECT_NEAR(fewer->harmonics[2].sine, -0.1, 1e-6);  // 0.6 / 3, halved and negated
  // No harmonic at or above half the length.
  auto short_frame = frame_spectrum(std::span<const float>(samples.data(), 8), 64);
  ASSERT_TRUE(short_frame);
  EXPECT_LE(short_frame->harmonics.size(), 3u);
}

TEST(MixtureGeometryBuilder, SilentFramesPassTheFrameCheck) {
  // The silent frame sits beside a sounding one, so the table as a whole still has a nonzero step
  // between frames.
  const std::vector<SpectralLevel> levels = {{{SpectralFrame{}, SpectralFrame{{{0.0, -0.5}}}}, 1}};
  const SharedMixtureGeometry g = built(levels);
  const FrameRecord& silent = g->levels[0].frames[0];
  EXPECT_EQ(silent.amplitude_bound(), 0.0);
  // Silence has no amplitude to take a scale from, so the smallest normal double stands in for it
  // and the scale stays nonzero.
  EXPECT_EQ(silent.scale, std::numeric_limits<double>::min());
  EXPECT_EQ(silent.taylor.silent, 1u);
  EXPECT_EQ(silent.cauchy_parameter, 0u);
  for (std::uint64_t j = 0; j < g->frame_store[0][0].cell_count; ++j)
    for (double c : g->frame_store[0][0].cells[j].c) EXPECT_EQ(c, 0.0);
  EXPECT_EQ(g->fallback_ranges[0][0], (Interval{0.0, 0.0}));
  // Between silence and a sine of amplitude 1 the largest difference is 1, reached at a quarter
  // period.
  EXPECT_GT(g->frame_step_bound, 0.99);
}

TEST(MixtureGeometryBuilder, BuiltTablesBindLocateAndView) {
  for (const Table& t : tables()) {
    const MixtureGeometry& g = *t.geometry;
    const std::uint64_t levels = g.levels.size();
    // The request states the number of bindings and their size in bytes, one binding per level.
    // The lease is left empty here; the refusal test passes a real one to see it given back.
    auto bound = MixtureGeometry::bind_rate({t.geometry, kRate, levels, levels * sizeof(RateBinding)}, {});
    ASSERT_TRUE(bound) << t.name;
    ASSERT_EQ(bound->bindings.size(), levels);
    // Half the frequency at which level 0's top harmonic meets 0.45 of the rate: 5400 for the
    // saw's 64 harmonics and 345600 for the single harmonic of the sine.
    EXPECT_NEAR(bound->bindings[0].band_start, 0.45 * kRate / g.levels[0].harmonics * 0.5, 1e-6);
    const GeometryLocation at =
        MixtureGeometry::locate(*bound, true, true, {0.0, 1.0}, {-1e6, 1e6}, {-1e6, 1e6}, 0.5, 100.0);
    ASSERT_NE(at.frequency_mode, 2) << t.name;
    EXPECT_EQ(at.term_count, g.levels[0].frame_count == 1 ? 1u : 2u) << t.name;
    const VariationBound vb = MixtureGeometry::variation_bound(*bound, at, 1e-9, 1e-9, 1e-3);
    EXPECT_TRUE(vb.available) << t.name;
    const MixtureFrameEntry* e = MixtureGeometry::frame_view(*bound, 0, 0);
    ASSERT_NE(e, nullptr);
    // The view is the stored entry itself and not a copy, so it is valid only as long as the
    // geometry lives.
    EXPECT_EQ(e, &g.frame_store[0][0]);
    EXPECT_NE(e->moment_tree, nullptr);
  }
}

// Binding trusts a geometry's derived fields as bounds of its harmonic
// waveform, so it refuses one whose fields say otherwise: each case edits
// one field of the built two-level morph (frames sine and odd square) the
// way a hand-made geometry gets it wrong. The built geometry, the same with
// its cells dropped (the reader then declines) and a silent one all bind.
TEST(MixtureGeometryBuilder, BindingRefusesDerivedFieldsThatDisagreeWithTheHarmonics) {
  using E = ReconstructionSetupError;
  const SharedMixtureGeometry original = built(morph_table());
  const MixtureGeometry& o = *original;
  // What the edits point at: frame 1's harmonics with a constant term, its
  // harmonic factors at twice the turn rate, and a grid whose frame 0 reads
  // frame 1's cells.
  struct Substitutes {
    // These are declared ahead of the loop so that they outlive each edited geometry, whose fields
    // are pointed at them.
    std::vector<HarmonicCoefficients> with_constant;
    std::vector<dsp::HarmonicFactors> doubled_rate;
    std::vector<dsp::WaveFrame> swapped_grid;
  } substitutes;
  const FrameRecord& square = o.levels[0].frames[1];
  substitutes.with_constant.assign(square.harmonics.begin(), square.harmonics.end());
  substitutes.with_constant[0] = {0.1, 0.0};
  substitutes.doubled_rate.assign(square.taylor.factors.begin(), square.taylor.factors.end());
  // Only the first factor of each row is changed. The row keeps its shape and stays finite, so the
  // fault can be found only by comparing it with the true turn rate.
  for (dsp::HarmonicFactors& row : substitutes.doubled_rate) row[0] = Interval::mul(row[0], {2.0, 2.0});
  substitutes.swapped_grid = {o.frame_grids[0].frames[1], o.frame_grids[0].frames[1]};
  using Edit = void (*)(MixtureGeometry&, const Substitutes&);
  // An empty refusal means that the geometry must bind. The edits are plain function pointers and
  // cannot capture, which is why the substitutes are handed to them as an argument.
  const struct {
    const char* what;
    Edit edit;
    std::optional<E> refusal;
  } cases[] = {
      {"as built", [](MixtureGeometry&, const Substitutes&) {}, std::nullopt},
      {"cells dropped",
       [](MixtureGeometry& g, const Substitutes&) {
         for (auto& row : g.frame_store)
           for (MixtureFrameEntry& e : row) e = {};
       },
       std::nullopt},
      {"a constant term",
       [](MixtureGeometry& g, const Substitutes& p) { g.levels[0].frames[1].harmonics = p.with_constant; },
       E::HarmonicPreparation},
      {"more harmonics than the level holds", [](MixtureGeometry& g, const Substitutes&) { g.levels[1].harmonics = 4; },
       E::HarmonicPreparation},
      {"amplitude bound halved", [](MixtureGeometry& g, const Substitutes&) { g.levels[0].frames[1].bounds[0] *= 0.5; },
       E::HarmonicPreparation},
      {"every order bounded by the amplitude",
       [](MixtureGeometry& g, const Substitutes&) {
         // The scale follows the bounds, so the record agrees with itself and only the comparison
         // with the harmonics can refuse it. The amplitude cannot bound the higher orders: for a
         // sine the first derivative is already 2π times larger.
         FrameRecord& r = g.levels[0].frames[1];
         r.bounds.fill(r.bounds[0]);
         r.scale = r.bounds[0];
       },
       E::HarmonicPreparation},
      {"order-20 bound halved", [](MixtureGeometry& g, const Substitutes&) { g.levels[0].frames[1].bounds[20] *= 0.5; },
       E::HarmonicPreparation},
      {"scale below the order-24 bound",
       [](MixtureGeometry& g, const Substitutes&) { g.levels[0].frames[1].scale *= 0.5; }, E::HarmonicPreparation},
      {"Cauchy parameter below the highest harmonic",
       [](MixtureGeometry& g, const Substitutes&) { g.levels[0].frames[1].cauchy_parameter = 14; },
       E::HarmonicPreparation},
      {"carrier scale halved", [](MixtureGeometry& g, const Substitutes&) { g.carrier_scale *= 0.5; },
       E::HarmonicPreparation},
      {"phase slope bound halved", [](MixtureGeometry& g, const Substitutes&) { g.phase_slope_bound *= 0.5; },
       E::HarmonicPreparation},
      {"frame step bound zero", [](MixtureGeometry& g, const Substitutes&) { g.frame_step_bound = 0.0; },
       E::HarmonicPreparation},
      {"level step bound zero", [](MixtureGeometry& g, const Substitutes&) { g.step_bounds[0] = 0.0; },
       E::HarmonicPreparation},
      {"no Taylor data", [](MixtureGeometry& g, const Substitutes&) { g.levels[0].frames[1].taylor = {}; },
       E::TaylorPreparation},
      {"Taylor amplitudes of the other frame",
       [](MixtureGeometry& g, const Substitutes&) {
         // Frames of one level have equally many amplitudes, so the sizes still match and only the
         // values give the swap away.
         g.levels[0].frames[1].taylor.amplitudes = g.levels[0].frames[0].taylor.amplitudes;
       },
       E::TaylorPreparation},
      {"Taylor order bound halved",
       [](MixtureGeometry& g, const Substitutes&) { g.levels[0].frames[1].taylor.order_bounds[5] *= 0.5; },
       E::TaylorPreparation},
      {"a sounding frame's Taylor data marked silent",
       [](MixtureGeometry& g, const Substitutes&) { g.levels[0].frames[1].taylor.silent = 1; }, E::TaylorPreparation},
      {"harmonic factors of the wrong turn rate",
       [](MixtureGeometry& g, const Substitutes& p) { g.levels[0].frames[1].taylor.factors = p.doubled_rate; },
       E::TaylorPreparation},
      {"cells of the other frame",
       [](MixtureGeometry& g, const Substitutes&) { g.frame_store[0][0] = g.frame_store[0][1]; },
       E::ReaderPreparation},
      {"a fallback range that misses the waveform",
       [](MixtureGeometry& g, const Substitutes&) { g.fallback_ranges[0][1] = {0.0, 0.0}; }, E::ReaderPreparation},
      {"grid cells of the other frame",
       [](MixtureGeometry& g, const Substitutes& p) { g.frame_grids[0].frames = p.swapped_grid; }, E::ReaderPreparation},
  };
  // One budget serves all the cases. A lease that an earlier case failed to release, the
  // successful ones included, would show up in the zero check after the next refusal.
  const dsp::SynthesisMemoryBudget budget({1 << 20, 16});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so the edits do not add up and a refusal belongs to the one
    // field named.
    auto g = std::make_shared<MixtureGeometry>(o);
    c.edit(*g, substitutes);
    const std::uint64_t levels = g->levels.size();
    auto lease = budget.reserve(levels * sizeof(RateBinding), 1);
    ASSERT_TRUE(lease);
    // The lease is moved into the call, so after a refusal nothing here holds it and the budget
    // must read zero.
    const auto bound = MixtureGeometry::bind_rate({g, kRate, levels, levels * sizeof(RateBinding)}, {std::move(*lease)});
    if (!c.refusal) {
      EXPECT_TRUE(bound);
      continue;
    }
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), *c.refusal);
    EXPECT_EQ(budget.reserved(), (dsp::StorageSize{0, 0})) << "a refusal gives the lease back";
  }

  // Silent frames with silent cells agree with their (absent) harmonics.
  const SharedMixtureGeometry silent = built(std::vector<SpectralLevel>{{{SpectralFrame{}}, 4}});
  EXPECT_TRUE(MixtureGeometry::bind_rate({silent, kRate, 1, sizeof(RateBinding)}, {}));
}

TEST(MixtureGeometryBuilder, RefusalsNameTheirFault) {
  using E = MixtureGeometryBuildError;
  const SpectralFrame sine{{{0.0, -0.5}}};
  const SpectralLevel ok{{sine}, 4};
  SpectralLevel many{{}, 4};
  // One more than the 256 frames that a level may hold.
  many.frames.assign(257, sine);
  // Each row has one fault and is otherwise well formed, so the expected error does not depend on
  // which check runs first. The 3450 row, for example, holds only a sine, so the stated count is
  // what gets refused. The huge coefficients are finite themselves and are refused for their
  // bounds.
  const struct {
    const char* what;
    std::vector<SpectralLevel> levels;
    E error;
    const char* text;
  } cases[] = {
      {"no levels", {}, E::NoLevels, "wavetable has no mip levels"},
      {"a level without frames", {{{}, 4}}, E::NoFrames, "wavetable has no frames"},
      {"a later level without frames", {ok, {{}, 2}}, E::NoFrames, "wavetable has no frames"},
      {"frame counts differ", {ok, {{sine, sine}, 2}}, E::FrameCountsDiffer, "wavetable mip levels differ in frame count"},
      {"257 frames", {many}, E::TooManyFrames, "wavetable has more than 256 frames"},
      {"no harmonics", {{{SpectralFrame{}}, 0}}, E::NoHarmonics, "wavetable mip level holds no harmonics"},
      {"harmonics increase", {ok, {{sine}, 8}}, E::HarmonicsIncrease,
       "wavetable mip level holds more harmonics than the level before"},
      {"3450 harmonics", {{{sine}, 3450}}, E::TooManyHarmonics, "wavetable mip level holds more than 3449 harmonics"},
      {"frame above its level", {{{odd_square(5)}, 4}}, E::HarmonicsAboveLevel,
       "wavetable frame holds harmonics above its mip level's count"},
      {"NaN coefficient", {{{SpectralFrame{{{std::nan(""), 0.0}}}}, 1}}, E::NonfiniteFrame,
       "wavetable frame holds a value that is not finite"},
      {"huge coefficient", {{{SpectralFrame{{{1e300, 1e300}}}}, 1}}, E::NonfiniteBounds, "wavetable bounds are not finite"},
  };
  for (const auto& c : cases) {
    auto g = build_mixture_geometry(c.levels);
    ASSERT_FALSE(g) << c.what;
    EXPECT_EQ(g.error(), c.error) << c.what;
    // The full text is compared, so rewording a message means changing this table as well.
    EXPECT_EQ(text(g.error()), c.text) << c.what;
  }

  // Bank frames: the same refusals, and the bank's own.
  const std::vector<float> three(3, 0.0f), infinite = {0.0f, std::numeric_limits<float>::infinity()};
  // The infinite frame has two samples, a valid power of two, so its sample is at fault and not
  // its length. The frame of three is all zeros, so there the length alone is wrong.
  const struct {
    const char* what;
    WavetableBank bank;
    E error;
  } banks[] = {
      {"empty bank", {}, E::NoLevels},
      {"a level without frames", {{{{}, 4}}}, E::NoFrames},
      {"length 3", {{{{three}, 4}}}, E::FrameLength},
      {"an infinite sample", {{{{infinite}, 4}}}, E::NonfiniteFrame},
  };
  for (const auto& c : banks) {
    auto g = build_mixture_geometry(c.bank);
    ASSERT_FALSE(g) << c.what;
    EXPECT_EQ(g.error(), c.error) << c.what;
  }
  // This error comes from sample frames, so the spectral table above has no row for its text.
  EXPECT_EQ(text(E::FrameLength), "wavetable frame length is not a power of two");
}

}  // namespace
}  // namespace corvina::synth
