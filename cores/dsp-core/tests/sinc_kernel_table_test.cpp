/*
 * Checks the generated sinc table as a set of filters, then the kernel sets that read through it.
 * Table tests share one built copy and look at fingerprints, gain, symmetry and frequency
 * response. Read tests go through SampleSincReader, first against known signals and then by
 * comparing each available batch path with scalar single reads bit for bit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "dsp/numerics/cpu_features.hpp"
#include "dsp/sample_sinc/kernel_table.hpp"

namespace corvina::dsp {
namespace {

#include "dsp/sample_sinc/kernel_fingerprints.inc"

// Levels are stored one after another, each as kSincRows rows of kSincTaps floats. The pointer is
// into the given table and is valid only as long as its storage.
const float* row(const std::vector<float>& table, std::size_t level, std::size_t r) {
  return table.data() + (level * kSincRows + r) * kSincTaps;
}

// |H(f)| of one row, f in cycles per source frame.
double magnitude(const float* taps, double f) {
  // Sums the transform directly in double. Taking the absolute value drops the phase, so the delay
  // of a row does not affect the result; at f = 0 this is the size of the tap sum.
  std::complex<double> sum = 0.0;
  for (std::size_t j = 0; j < kSincTaps; ++j)
    sum += static_cast<double>(taps[j]) * std::polar(1.0, -2.0 * std::numbers::pi * f * static_cast<double>(j));
  return std::abs(sum);
}

// The table is built once for the suite and freed after its last test. The tests share it, so they
// must only read it.
class SincKernelTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { table = new std::vector<float>(build_sinc_kernel_table()); }
  static void TearDownTestSuite() { delete table; }
  static std::vector<float>* table;
};
std::vector<float>* SincKernelTable::table = nullptr;

TEST_F(SincKernelTable, MatchesTheGeneratedFingerprints) {
  ASSERT_EQ(table->size(), kSincTableFloats);
  // One fingerprint per level, so a mismatch names the level that changed.
  for (std::size_t t = 0; t < kSincLevels; ++t)
    EXPECT_EQ(sinc_level_fingerprint(*table, t), kSincLevelFingerprints[t]) << "level " << t;
}

TEST_F(SincKernelTable, RowsHaveUnitDcGainAndMirrorEachOther) {
  for (std::size_t t = 0; t < kSincLevels; t += 5) {
    for (std::size_t r = 0; r < kSincRows; r += 37) {
      const float* taps = row(*table, t, r);
      // A fraction and its complement are the same filter reversed: tap j of row 37 matches tap 63
      // - j of row 475.
      const float* mirror = row(*table, t, 512 - r);
      double sum = 0.0;
      for (std::size_t j = 0; j < kSincTaps; ++j) {
        sum += taps[j];
        EXPECT_NEAR(taps[j], mirror[63 - j], 1e-7) << t << " " << r << " " << j;
      }
      EXPECT_NEAR(sum, 1.0, 1e-6) << t << " " << r;
    }
  }
  // Row 0 puts the position on tap 31; row 512 on tap 32.
  EXPECT_EQ(std::distance(row(*table, 0, 0), std::max_element(row(*table, 0, 0), row(*table, 0, 0) + 64)), 31);
  // Row 512 stands for a full frame of phase, which is row 0 moved on by one tap.
  EXPECT_EQ(std::distance(row(*table, 0, 512), std::max_element(row(*table, 0, 512), row(*table, 0, 512) + 64)), 32);
}

TEST_F(SincKernelTable, PassesBelowAndStopsAboveEachLevelsBand) {
  for (std::size_t t : {std::size_t{0}, std::size_t{15}, std::size_t{31}}) {
    // Reading with a step leaves room for frequencies up to 0.5 / step, so step 2 allows 0.25
    // cycles per frame; anything above would fold back.
    const double nyquist = 0.5 / sinc_level_step(t);
    for (std::size_t r : {std::size_t{0}, std::size_t{128}, std::size_t{256}}) {
      const float* taps = row(*table, t, r);
      // The range between the end of this band and nyquist is the transition, where no gain is
      // checked.
      for (double f = 0.0; f <= sinc_level_cutoff(t) - kSincHalfTransition; f += 0.01)
        EXPECT_NEAR(magnitude(taps, f), 1.0, 2e-3) << t << " " << r << " f " << f;
      // -75 dB is a gain of about 0.00018.
      for (double f = nyquist; f <= 0.5; f += 0.005)
        EXPECT_LT(20.0 * std::log10(magnitude(taps, f)), -75.0) << t << " " << r << " f " << f;
    }
  }
}

TEST(SincKernelSetReads, ConstantsAndSlowSinesReadBack) {
  const SincKernelSet& kernels = windowed_sinc_kernels();
  // Equal addresses show that repeated calls return one shared set.
  ASSERT_EQ(&kernels, &windowed_sinc_kernels());
  std::vector<float> flat(400, 0.75f), sine(400);
  // At 0.05 radians per frame a cycle takes about 126 frames, far inside the pass band, so the
  // read should return the sine itself. Position 199.999 falls between rows 511 and 512.
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  for (double p : {100.0, 100.25, 150.7, 199.999}) {
    for (double s : {1.0, 1.4, 2.0}) {
      const SincStereo c = SampleSincReader::read_one(kernels, flat, sine, SincEdgeMode::Clamp, p, s);
      EXPECT_NEAR(c.left, 0.75f, 1e-5) << p << " " << s;
      EXPECT_NEAR(c.right, std::sin(0.05 * p), 2e-4) << p << " " << s;
    }
  }
  // The batch evaluators agree with the single one lane by lane.
  SincLane lanes[8];
  // Positions run from 60 to 153.1 and steps from 1.0 to 2.05, so the lanes differ in row and
  // level.
  for (int i = 0; i < 8; ++i) lanes[i] = {flat, sine, 60.0 + 13.3 * i, 1.0 + 0.15 * i};
  SincStereo batch[8];
  SampleSincReader::read_x8(batch, kernels, lanes, SincEdgeMode::Periodic);
  for (int i = 0; i < 8; ++i) {
    const SincStereo one =
        SampleSincReader::read_one(kernels, flat, sine, SincEdgeMode::Periodic, lanes[i].position, lanes[i].step);
    EXPECT_EQ(batch[i].left, one.left);
    EXPECT_EQ(batch[i].right, one.right);
  }
}

TEST(SincKernelSetReads, EveryBatchPathGivesTheScalarBits) {
  // Path 0 is the scalar reference and needs no special processor support. Path 1 is added only
  // where AVX2 exists, as its instructions would fault elsewhere.
  std::vector<std::uint8_t> paths = {0};
  if (cpu_has_avx2()) paths.push_back(1);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Noise over several octaves of magnitude, so the roundings of each sum
  // differ from frame to frame, and both edges of a short periodic source.
  std::vector<float> left(3000), right(3000), short_left(37), short_right(37);
  for (std::vector<float>* c : {&left, &right, &short_left, &short_right})
    for (float& v : *c) v = static_cast<float>((unit(rng) - 0.5) * std::exp2(std::floor(unit(rng) * 12.0) - 6.0));
  const SincKernelSet& scalar = windowed_sinc_kernels_on(0);
  for (const std::uint8_t path : paths) {
    SCOPED_TRACE(static_cast<int>(path));
    const SincKernelSet& kernels = windowed_sinc_kernels_on(path);
    // The paths share one table, so a difference in results can only come from addressing or
    // arithmetic.
    EXPECT_EQ(kernels.table.data(), scalar.table.data());
    for (int round = 0; round < 200; ++round) {
      SincLane lanes[8];
      for (SincLane& lane : lanes) {
        // About a quarter of the lanes use the 37-frame source. It is shorter than the 64-frame
        // window, so those reads always need edge handling.
        const bool short_source = unit(rng) < 0.25;
        const std::span<const float> l = short_source ? std::span<const float>(short_left) : std::span<const float>(left);
        const std::span<const float> r = short_source ? std::span<const float>(short_right) : std::span<const float>(right);
        lane = {l, r, unit(rng) * static_cast<double>(l.size()), unit(rng) * 2.5};
      }
      for (const SincEdgeMode mode : {SincEdgeMode::Clamp, SincEdgeMode::Periodic}) {
        SincStereo x8[8], x4[4];
        SampleSincReader::read_x8(x8, kernels, lanes, mode);
        // Starting at lane 2 gives x4 lanes 2 to 5, which is why its results are compared at i -
        // 2.
        SampleSincReader::read_x4(x4, kernels, lanes + 2, mode);
        for (int i = 0; i < 8; ++i) {
          const SincStereo one = SampleSincReader::read_one(scalar, lanes[i].channel0, lanes[i].channel1, mode,
                                                            lanes[i].position, lanes[i].step);
          // Comparing bits tells 0.0 from -0.0, which a float comparison would accept as equal.
          EXPECT_EQ(std::bit_cast<std::uint32_t>(x8[i].left), std::bit_cast<std::uint32_t>(one.left)) << round << " " << i;
          EXPECT_EQ(std::bit_cast<std::uint32_t>(x8[i].right), std::bit_cast<std::uint32_t>(one.right)) << round << " " << i;
          if (i >= 2 && i < 6) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(x4[i - 2].left), std::bit_cast<std::uint32_t>(one.left));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(x4[i - 2].right), std::bit_cast<std::uint32_t>(one.right));
          }
        }
      }
    }
  }
  // The shared set takes the processor's path.
  EXPECT_EQ(&windowed_sinc_kernels(), &windowed_sinc_kernels_on(cpu_has_avx2()));
}

}  // namespace
}  // namespace corvina::dsp
