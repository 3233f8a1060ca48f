// Wavetable enclosure reads over hand-built frame grids of random cells:
// sampled mixture values inside the ranges, and the edge cases of frames,
// levels and inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "synth/phase_reconstruction/integration/mixture/completion/enclosure.hpp"

namespace corvina::synth {
namespace {

using dsp::Interval;

constexpr std::size_t kCells = 16;

// Levels of frames of random cells, with fallback ranges from the cell sums.
struct Grids {
  // The nested vectors own the data, while fallback_views only points into fallback, so a copied
  // Grids would still view the vectors of the one it came from.
  std::vector<std::vector<std::vector<dsp::CellPolynomial>>> cells;  // level, frame, cell
  std::vector<std::vector<dsp::WaveFrame>> frames;
  std::vector<std::vector<Interval>> fallback;
  std::vector<std::span<const Interval>> fallback_views;
  std::vector<EnclosureLevel> levels;
  EnclosureSource source;

  Grids(std::vector<std::uint64_t> harmonics, std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-0.2, 0.2);
    const std::size_t l = harmonics.size();
    cells.resize(l);
    frames.resize(l);
    fallback.resize(l);
    for (std::size_t i = 0; i < l; ++i) {
      cells[i].resize(n);
      for (std::size_t j = 0; j < n; ++j) {
        cells[i][j].resize(kCells);
        double bound = 0.0;
        for (auto& c : cells[i][j]) {
          double s = 0.0;
          // The assignment inside fabs stores the random draw and adds its magnitude to s. Cells
          // are read at local coordinates from 0 to 1, where no power exceeds 1, so the sum bounds
          // the polynomial.
          for (double& x : c.c) s += std::fabs(x = u(rng));
          bound = std::max(bound, s);
        }
        frames[i].push_back({cells[i][j]});
        fallback[i].push_back({-bound, bound});
      }
    }
    // The views are taken in a second pass, once the fallback vectors have stopped growing,
    // because a later push_back could move the storage under them.
    for (std::size_t i = 0; i < l; ++i) {
      fallback_views.emplace_back(fallback[i]);
      levels.push_back({dsp::FrameGrid{frames[i]}, n, harmonics[i]});
    }
    source = {levels, fallback_views};
  }

  double frame_value(std::size_t level, std::size_t frame, double phase) const {
    const double p = phase - std::floor(phase);
    const double x = p * kCells;
    // For a tiny negative phase such as -1e-20, p rounds to exactly 1 and x to 16. The minimum
    // then reads cell 15 at local 1 instead of a cell past the end.
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(x), kCells - 1);
    const double local = x - static_cast<double>(k);
    double y = 0.0;
    for (int j = 7; j >= 0; --j) y = y * local + cells[level][frame][k].c[j];
    return y;
  }

  double level_value(std::size_t level, double phase, double position) const {
    const std::size_t n = frames[level].size();
    // With a single frame, n - 2 below would wrap around as an unsigned value.
    if (n == 1) return frame_value(level, 0, phase);
    const double t = position * static_cast<double>(n - 1);
    // Position 0.75 of three frames gives t = 1.5, so frames 1 and 2 at half weight. Position 1
    // gives t = 2, held to j = 1 with s = 1, which reads frame 2 alone.
    const std::size_t j = std::min<std::size_t>(static_cast<std::size_t>(t), n - 2);
    const double s = t - static_cast<double>(j);
    return (1.0 - s) * frame_value(level, j, phase) + s * frame_value(level, j + 1, phase);
  }

  // The level selection's crossfade at one frequency magnitude.
  double mixture_value(double phase, double position, double m, double rate) const {
    const double band = 0.45 * rate;
    const std::size_t l = levels.size();
    std::size_t i = 0;
    while (i + 1 < l && static_cast<double>(levels[i].harmonics) * m > band) ++i;
    const double v = level_value(i, phase, position);
    if (i + 1 == l) return v;
    // The fade ends where the level's top harmonic reaches the band and starts where the previous
    // level's fade ended. At kRate, 64 harmonics fade from 5400 to 10800, so m = 8100 takes half
    // of the next level.
    const double end = band / static_cast<double>(levels[i].harmonics);
    const double start = i == 0 ? end * 0.5 : band / static_cast<double>(levels[i - 1].harmonics);
    const double k = std::clamp((m - start) / (end - start), 0.0, 1.0);
    return (1.0 - k) * v + k * level_value(i + 1, phase, position);
  }
};

constexpr double kRate = 48000.0 * 32.0;

TEST(WavetableEnclosureReads, SampledValuesLieInsideTheMixtureRange) {
  const Grids g({64, 32, 16}, 3, 5);
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int box = 0; box < 300; ++box) {
    const double p0 = 2.0 * u(rng) - 1.0, pw = 0.05 * u(rng) / kCells;
    const double q0 = u(rng), qw = 0.3 * u(rng);
    const double f0 = 4000.0 + 40000.0 * u(rng), fw = 5000.0 * u(rng);
    const double sign = box % 2 == 0 ? 1.0 : -1.0;
    // Negating a range swaps its ends to keep lo below hi. The reference below uses the magnitude
    // alone, so both signs must give ranges that hold the same values.
    const Interval f = sign > 0 ? Interval{f0, f0 + fw} : Interval{-(f0 + fw), -f0};
    const auto r = EnclosureSource::mixture_range(g.source, {p0, p0 + pw}, {q0, q0 + qw}, f, kRate);
    ASSERT_TRUE(r) << box;
    for (int s = 0; s < 20; ++s) {
      const double p = p0 + pw * u(rng);
      // The box may reach past position 1, up to 1.3, while the reference is defined only up to 1.
      const double q = std::min(q0 + qw * u(rng), 1.0);
      const double m = f0 + fw * u(rng);
      const double v = g.mixture_value(p, q, m, kRate);
      // The slack covers the rounding of the reference, which is computed in plain double.
      ASSERT_LE(r->lo, v + 1e-12) << box;
      ASSERT_GE(r->hi, v - 1e-12) << box;
    }
  }
}

TEST(WavetableEnclosureReads, EdgeCases) {
  const Grids one({64}, 1, 1);
  const auto whole = EnclosureSource::level_range(one.source, 0.1, 0.11, 0.0, 1.0, 0);
  const auto point = EnclosureSource::level_range(one.source, 0.1, 0.11, 0.3, 0.3, 0);
  ASSERT_TRUE(whole && point);
  // With one frame the position has no influence, so the two ranges must match bit for bit.
  EXPECT_EQ(whole->lo, point->lo);
  EXPECT_EQ(whole->hi, point->hi);

  // A position inside the first frame cell of three frames reads frames 0
  // and 1 with that cell's factor range: it holds their values and is
  // tighter than the read over every position.
  const Grids three({64}, 3, 2);
  const auto inside = EnclosureSource::level_range(three.source, 0.2, 0.21, 0.1, 0.2, 0);
  const auto all = EnclosureSource::level_range(three.source, 0.2, 0.21, 0.0, 1.0, 0);
  ASSERT_TRUE(inside && all);
  EXPECT_GE(inside->lo, all->lo);
  EXPECT_LE(inside->hi, all->hi);
  EXPECT_LT(inside->hi - inside->lo, all->hi - all->lo);
  for (double q : {0.1, 0.15, 0.2})
    for (double p : {0.2, 0.205, 0.21}) {
      const double v = three.level_value(0, p, q);
      EXPECT_LE(inside->lo, v);
      EXPECT_GE(inside->hi, v);
    }

  // Below level 0's crossfade start: level 0's range alone.
  const Grids two({64, 32}, 2, 3);
  // This is 0.45 * 1536000 / 64 / 2 = 5400, and the range below stops at 4860.
  const double start = 0.45 * kRate / 64.0 * 0.5;
  const auto low = EnclosureSource::mixture_range(two.source, {0.3, 0.31}, {0.5, 0.5}, {100.0, start * 0.9}, kRate);
  const auto level0 = EnclosureSource::level_range(two.source, 0.3, 0.31, 0.5, 0.5, 0);
  ASSERT_TRUE(low && level0);
  EXPECT_EQ(low->lo, level0->lo);
  EXPECT_EQ(low->hi, level0->hi);

  struct Bad {
    const char* name;
    Interval position;
    double rate;
  };
  for (const Bad& b : {Bad{"rate 0", {0.0, 0.5}, 0.0}, Bad{"negative rate", {0.0, 0.5}, -kRate},
                       Bad{"infinite position", {0.0, INFINITY}, kRate}, Bad{"infinite rate", {0.0, 0.5}, INFINITY}}) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(EnclosureSource::mixture_range(two.source, {0.3, 0.31}, b.position, {1000.0, 2000.0}, b.rate));
  }
  // A subnormal rate is still positive and finite, so it is accepted, unlike the zero and infinite
  // rates above.
  EXPECT_TRUE(EnclosureSource::mixture_range(two.source, {0.3, 0.31}, {0.0, 0.5}, {1000.0, 2000.0}, 1e-310));
}

TEST(WavetableEnclosureReadsDeathTest, LevelBeyondTheGrid) {
  const Grids one({64}, 1, 1);
  // A level index past the source's levels ends the process with a message instead of returning an
  // empty result.
  EXPECT_DEATH(EnclosureSource::level_range(one.source, 0.1, 0.11, 0.0, 1.0, 1), "wavetable frame grid level");
}

}  // namespace
}  // namespace corvina::synth
