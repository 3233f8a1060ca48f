// The bits of the prepared sources a patch compiles into: wavetable bank
// levels, reduced sample levels and "moment20" mixture geometries. The
// digests were recorded from the plain one-value-at-a-time builders; every
// vector path the host runs must give every bit of them, so a change of
// arithmetic (an operation reordered, a zero of the other sign) fails here
// by the builder and the path that made it.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dsp/periodic/affine_moments/cell.hpp"
#include "support/bits_digest.hpp"
#include "synth/modular/compiler/prepared_sources.hpp"
#include "synth/sample/sample_levels.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry_builder.hpp"

namespace corvina::synth {
namespace {

using testfix::BitsDigest;

// Exact binary32 values in [-1, 1) from a fixed 64-bit generator, with the
// values that test a builder's zeros and scale mixed in: both zeros, a
// subnormal, and a value far above the others.
struct Values {
  std::uint64_t state;
  float next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto r = static_cast<std::uint32_t>(state >> 40);  // 24 bits
    switch (r % 97) {
      case 0: return 0.0f;
      case 1: return -0.0f;
      case 2: return std::numeric_limits<float>::denorm_min();
      case 3: return 1.0e6f;
      default: return static_cast<float>(r) * 0x1p-23f - 1.0f;
    }
  }
  std::vector<float> take(std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = next();
    return v;
  }
};

// Frames of one length: noisy ones, then silence, then a constant.
WavetableAsset table(std::uint64_t seed, std::size_t frames, std::size_t length) {
  Values values{seed};
  WavetableAsset asset{static_cast<std::uint32_t>(seed), {}};
  for (std::size_t f = 0; f < frames; ++f) {
    if (f == 1) asset.frames.push_back(std::vector<float>(length, -0.0f));
    else if (f == 2) asset.frames.push_back(std::vector<float>(length, 0.375f));
    else asset.frames.push_back(values.take(length));
  }
  return asset;
}

void add_bank(BitsDigest& d, const WavetableBank& bank) {
  d.add(bank.levels.size());
  for (const WavetableLevel& level : bank.levels) {
    d.add(level.harmonics);
    d.add(level.frames.size());
    for (const std::vector<float>& frame : level.frames) d.add_all(frame);
  }
}

constexpr SimdLevel kPaths[] = {SimdLevel::Scalar, SimdLevel::Wide256, SimdLevel::Wide512};

TEST(PreparedSourceBits, WavetableBankLevels) {
  // Frame counts on both sides of every lane width, every length class.
  struct Case {
    std::size_t frames, length;
  };
  const Case cases[] = {{1, 4}, {3, 8}, {5, 64}, {9, 256}, {4, 512}, {17, 1024}, {7, 4096}, {12, 16}};
  for (const SimdLevel path : kPaths) {
    if (!runs_simd_level(path)) continue;
    SCOPED_TRACE(static_cast<int>(path));
    BitsDigest d;
    std::uint64_t seed = 1;
    for (const Case& c : cases) {
      auto bank = build_wavetable_bank(table(seed++, c.frames, c.length), path);
      ASSERT_TRUE(bank.has_value()) << c.frames << " x " << c.length;
      add_bank(d, *bank);
    }
    EXPECT_EQ(d.hex(), "205104106b1cd74d6774c696cfc0384bb1710875a81921b2ba66debd8a1a9337");
  }
}

TEST(PreparedSourceBits, ReducedSampleLevels) {
  // Lengths from all-edge levels to long ones, odd and even, through the
  // blocks and the tail of the vector form.
  const std::size_t lengths[] = {1, 2, 31, 62, 63, 64, 65, 66, 127, 128, 200, 1001, 4099, 70001};
  for (const SimdLevel path : kPaths) {
    if (!runs_simd_level(path)) continue;
    SCOPED_TRACE(static_cast<int>(path));
    BitsDigest d;
    std::uint64_t seed = 100;
    for (const std::size_t n : lengths)
      for (const SampleEdge edge : {SampleEdge::Clamp, SampleEdge::Periodic})
        for (const SampleReduction reduction : {SampleReduction::OrderedF64, SampleReduction::BalancedF64}) {
          Values values{seed++};
          std::vector<float> x = values.take(n);
          d.add_all(sample_reduction::reduce(x, edge, reduction, path));
          // Loud odd frames of both signs between quiet even ones: the loud
          // products cancel in pairs about every coarse frame, so what is left
          // is what the order of the sum kept of the quiet ones.
          for (std::size_t i = 1; i < n; i += 2) x[i] = i % 4 == 1 ? 1e20f : -1e20f;
          d.add_all(sample_reduction::reduce(x, edge, reduction, path));
        }
    EXPECT_EQ(d.hex(), "060a67d2538debed16cae25ff764a70a6df0aba65ea69d7b04ddc06a350e41af");
  }
}

void add_geometry(BitsDigest& d, const MixtureGeometry& g) {
  for (double b : {g.carrier_scale, g.phase_slope_bound, g.frame_step_bound, g.base_bound, g.reader_base_bound})
    d.add(b);
  d.add_all(g.step_bounds);
  for (const std::vector<Interval>& ranges : g.fallback_ranges) d.add_all(ranges);
  for (const std::vector<MixtureFrameEntry>& row : g.frame_store)
    for (const MixtureFrameEntry& entry : row) {
      d.add(entry.cells, entry.cell_count);
      d.add(entry.moment_tree->records.data(), entry.moment_tree->records.size());
    }
  for (const MixtureLevel& level : g.levels)
    for (const FrameRecord& record : level.frames) {
      d.add(record.bounds);
      d.add(record.scale);
    }
}

// The spectral levels of a bank's frames, as a patch compiles them.
std::vector<SpectralLevel> levels_of(const WavetableBank& bank) {
  std::vector<SpectralLevel> levels;
  for (const WavetableLevel& level : bank.levels) {
    SpectralLevel out{{}, level.harmonics};
    for (const std::vector<float>& samples : level.frames) {
      auto frame = frame_spectrum(samples, level.harmonics);
      EXPECT_TRUE(frame.has_value());
      out.frames.push_back(*frame);
    }
    levels.push_back(std::move(out));
  }
  return levels;
}

// Tables of spectral levels: two from banks (one frame, five frames), and
// one level whose harmonics are exactly zero in one part or both, of either
// sign, and of very different sizes.
std::vector<std::vector<SpectralLevel>> geometry_tables() {
  std::vector<std::vector<SpectralLevel>> tables;
  for (const std::size_t frames : {1u, 5u}) {
    auto bank = build_wavetable_bank(table(200 + frames, frames, 64));
    EXPECT_TRUE(bank.has_value());
    if (bank) tables.push_back(levels_of(*bank));
  }
  SpectralLevel level{{}, 40};
  Values values{300};
  for (int f = 0; f < 3; ++f) {
    SpectralFrame frame;
    for (int k = 1; k <= 40; ++k) {
      const double a = values.next(), b = values.next();
      switch ((k + f) % 5) {
        case 0: frame.harmonics.push_back({0.0, b}); break;
        case 1: frame.harmonics.push_back({a, -0.0}); break;
        case 2: frame.harmonics.push_back({0.0, 0.0}); break;
        case 3: frame.harmonics.push_back({a * 1e-200, b * 1e30}); break;
        default: frame.harmonics.push_back({a, b});
      }
    }
    level.frames.push_back(std::move(frame));
  }
  tables.push_back({level});
  return tables;
}

TEST(PreparedSourceBits, MixtureGeometries) {
  const std::vector<std::vector<SpectralLevel>> tables = geometry_tables();
  for (const SimdLevel path : kPaths) {
    if (!runs_simd_level(path)) continue;
    SCOPED_TRACE(static_cast<int>(path));
    BitsDigest d;
    for (const std::vector<SpectralLevel>& levels : tables) {
      auto geometry = build_mixture_geometry(levels, std::nullopt, path);
      ASSERT_TRUE(geometry.has_value()) << text(geometry.error());
      add_geometry(d, **geometry);
    }
    EXPECT_EQ(d.hex(), "1f07364addd1ba814c7b7fd3a692f944d0bd122b2e9f0ae20ef8fedfa122b862");
  }
}

// A frame's records of blocks of eight cells are the sums of its cells'
// partial moments over the eight pieces of the block, as the moment
// integrator gives them (the builder takes what they share once per piece,
// so it must follow the integrator if that ever changes).
TEST(PreparedSourceBits, EightCellRecordsSumTheCellsMoments) {
  const dsp::AffineMomentTables moment_tables = dsp::AffineMomentTables::build();
  for (const SimdLevel path : kPaths) {
    if (!runs_simd_level(path)) continue;
    SCOPED_TRACE(static_cast<int>(path));
    for (const std::vector<SpectralLevel>& levels : geometry_tables()) {
      auto geometry = build_mixture_geometry(levels, std::nullopt, path);
      ASSERT_TRUE(geometry.has_value()) << text(geometry.error());
      for (const std::vector<MixtureFrameEntry>& row : (*geometry)->frame_store)
        for (const MixtureFrameEntry& entry : row) {
          const std::uint64_t m = entry.cell_count;
          ASSERT_NE(entry.moment_tree, nullptr);
          for (std::uint64_t s = 0; s < m; s += 8) {
            std::array<Interval, 8> sum{};
            for (std::uint64_t i = 0; i < 8; ++i) {
              const dsp::AffineSegment piece{
                  {0.0, 0.0}, {1.0, 1.0}, Interval::point(i / 8.0), Interval::point((i + 1) / 8.0)};
              const dsp::AffineMoments part =
                  dsp::AffineMomentCell::integrate(moment_tables, entry.cells[s + i], false, piece);
              ASSERT_TRUE(part.enclosed);
              for (std::size_t k = 0; k < 8; ++k) sum[k] = dsp::moment_interval_add(sum[k], part.moments[k]);
            }
            const dsp::MomentRecord& record = entry.moment_tree->records[m / 8 + s / 8 - 1];
            const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
            for (std::size_t k = 0; k < 8; ++k)
              ASSERT_TRUE(bits(record.c[k].lo) == bits(sum[k].lo) && bits(record.c[k].hi) == bits(sum[k].hi))
                  << "cells " << s << " of " << m << ", moment " << k << ": [" << record.c[k].lo << ", "
                  << record.c[k].hi << "], the cells give [" << sum[k].lo << ", " << sum[k].hi << "]";
          }
        }
    }
  }
}

}  // namespace
}  // namespace corvina::synth
