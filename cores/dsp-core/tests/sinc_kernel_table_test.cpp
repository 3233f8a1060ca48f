#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "dsp/sample_sinc/kernel_table.hpp"

namespace corvina::dsp {
namespace {

#include "dsp/sample_sinc/kernel_fingerprints.inc"

const float* row(const std::vector<float>& table, std::size_t level, std::size_t r) {
  return table.data() + (level * kSincRows + r) * kSincTaps;
}

// |H(f)| of one row, f in cycles per source frame.
double magnitude(const float* taps, double f) {
  std::complex<double> sum = 0.0;
  for (std::size_t j = 0; j < kSincTaps; ++j)
    sum += static_cast<double>(taps[j]) * std::polar(1.0, -2.0 * std::numbers::pi * f * static_cast<double>(j));
  return std::abs(sum);
}

class SincKernelTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { table = new std::vector<float>(build_sinc_kernel_table()); }
  static void TearDownTestSuite() { delete table; }
  static std::vector<float>* table;
};
std::vector<float>* SincKernelTable::table = nullptr;

TEST_F(SincKernelTable, MatchesTheGeneratedFingerprints) {
  ASSERT_EQ(table->size(), kSincTableFloats);
  for (std::size_t t = 0; t < kSincLevels; ++t)
    EXPECT_EQ(sinc_level_fingerprint(*table, t), kSincLevelFingerprints[t]) << "level " << t;
}

TEST_F(SincKernelTable, RowsHaveUnitDcGainAndMirrorEachOther) {
  for (std::size_t t = 0; t < kSincLevels; t += 5) {
    for (std::size_t r = 0; r < kSincRows; r += 37) {
      const float* taps = row(*table, t, r);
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
  EXPECT_EQ(std::distance(row(*table, 0, 512), std::max_element(row(*table, 0, 512), row(*table, 0, 512) + 64)), 32);
}

TEST_F(SincKernelTable, PassesBelowAndStopsAboveEachLevelsBand) {
  for (std::size_t t : {std::size_t{0}, std::size_t{15}, std::size_t{31}}) {
    const double nyquist = 0.5 / sinc_level_step(t);
    for (std::size_t r : {std::size_t{0}, std::size_t{128}, std::size_t{256}}) {
      const float* taps = row(*table, t, r);
      for (double f = 0.0; f <= sinc_level_cutoff(t) - kSincHalfTransition; f += 0.01)
        EXPECT_NEAR(magnitude(taps, f), 1.0, 2e-3) << t << " " << r << " f " << f;
      for (double f = nyquist; f <= 0.5; f += 0.005)
        EXPECT_LT(20.0 * std::log10(magnitude(taps, f)), -75.0) << t << " " << r << " f " << f;
    }
  }
}

TEST(SincKernelSetReads, ConstantsAndSlowSinesReadBack) {
  const SincKernelSet& kernels = windowed_sinc_kernels();
  ASSERT_EQ(&kernels, &windowed_sinc_kernels());
  std::vector<float> flat(400, 0.75f), sine(400);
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

}  // namespace
}  // namespace corvina::dsp
