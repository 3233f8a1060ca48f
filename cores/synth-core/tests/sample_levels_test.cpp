/*
 * Checks how a stereo sample is read at a fractional position and a given step, using the base
 * recording and reduced copies of it. A read picks the level or the two neighbouring levels that
 * suit the step, scales position and step by the level's factor, brings the position inside the
 * level and blends the results. Most tests replace the sinc kernels with ones that log each read
 * and answer with the position, so the chosen levels can be told from the output; the last one
 * uses the real kernels.
 */
#include "synth/sample/sample_levels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "dsp/sample_sinc/kernel_table.hpp"
#include "sample_read_fixture.hpp"

namespace corvina::synth {
namespace {

using namespace sample_fixture;

// Left holds the frame number and right a constant per level, 1 for the base and 2, 3 and so on
// for the reduced ones. Left therefore shows where a read landed and right which levels it mixed.
class SampleLevelsReads : public ::testing::Test {
 protected:
  // 100 base frames, and reduced levels of the given factors (100 / factor frames).
  SampleLevels make(std::vector<double> factors, SampleEdge edge) {
    SampleLevels levels;
    levels.base = *PreparedSample::from_stereo(ramp(100), std::vector<float>(100, 1.0f), 48000);
    for (std::size_t i = 0; i < factors.size(); ++i) {
      const auto n = static_cast<std::size_t>(100 / factors[i]);
      levels.reduced.push_back({ramp(n), std::vector<float>(n, static_cast<float>(i + 2)), factors[i]});
    }
    // The kernels write to the fixture's log, so the levels must not be used after the fixture is
    // gone.
    levels.kernels = position_kernels(&log);
    levels.edge = edge;
    return levels;
  }
  ReadLog log;
};

TEST_F(SampleLevelsReads, LevelChoiceAndBlendWithFactorsTwoAndFour) {
  const SampleLevels levels = make({2.0, 4.0}, SampleEdge::Clamp);
  // The blend weight is linear in the step between neighbouring factors: step 3 lies at (3 - 2) /
  // (4 - 2) = 0.5 between levels 1 and 2. Position 40 is 20 and 10 there, giving 15 on the left
  // and 2.5 on the right.
  const struct {
    double step;
    float left, right;  // right: 1, 2, 3 for levels 0, 1, 2, blends between
    int reads;
    double last_step_code;  // the sinc level of the last read
  } cases[] = {
      {1.0, 40.0f, 1.0f, 1, 0.0},          // level 0 only
      {1.5, 30.0f, 1.5f, 2, 0.0},          // level 0 (40) and level 1 (20, step 0.75) at 0.5
      {-1.5, 30.0f, 1.5f, 2, 0.0},         // only the magnitude counts
      {3.0, 15.0f, 2.5f, 2, 0.0},          // level 1 at 1.5 (position 20) and level 2 at 0.75 (10)
      {8.0, 10.0f, 3.0f, 1, 32.0},         // level 2 alone at the capped step 2
      {0.5, 40.0f, 1.0f, 1, 0.0},          // below 1: level 0 alone
      {std::numeric_limits<double>::quiet_NaN(), 40.0f, 1.0f, 1, 0.0},  // NaN reads at step 0
  };
  for (const auto& c : cases) {
    log = {};
    const dsp::SincStereo r = SampleLevels::read(levels, 40.0, c.step);
    EXPECT_FLOAT_EQ(r.left, c.left) << c.step;
    EXPECT_FLOAT_EQ(r.right, c.right) << c.step;
    EXPECT_EQ(log.reads, c.reads) << c.step;
    // Rows with two reads skip this check, so their last column has no effect.
    if (c.reads == 1) { EXPECT_EQ(log.last_step_code, c.last_step_code) << c.step; }
  }
  // Step 1.5 of the first read of level 0 and the 1.5 of level 1 at step 3.
  log = {};
  // The code is (step - 1) * 32 after dividing by the level's factor. Level 1 has factor 2, so
  // step 3 becomes 1.5 and gives the same 16 as level 0 at step 1.5.
  SampleLevels::read_level(levels, 0, 40.0, 1.5);
  EXPECT_EQ(log.last_step_code, 16.0);
  SampleLevels::read_level(levels, 1, 40.0, 3.0);
  EXPECT_EQ(log.last_step_code, 16.0);
}

TEST_F(SampleLevelsReads, NoReducedLevelsReadLevelZeroAtTheCappedStep) {
  const SampleLevels levels = make({}, SampleEdge::Clamp);
  for (double step : {0.25, 1.0, 1.75, 2.0, 6.0, -40.0}) {
    log = {};
    const dsp::SincStereo r = SampleLevels::read(levels, 12.5, step);
    EXPECT_EQ(log.reads, 1);
    EXPECT_FLOAT_EQ(r.left, 12.5f);
    // Without a reduced level to turn to, steps above 2 are held at 2, code 32, and those up to 1
    // give code 0. Step 1.75 gives 24.
    const double capped = std::fmin(std::fabs(step), 2.0);
    EXPECT_DOUBLE_EQ(log.last_step_code, std::fmax(capped - 1.0, 0.0) * 32.0) << step;
  }
}

TEST_F(SampleLevelsReads, EdgesBringPositionsIntoTheLevel) {
  const SampleLevels periodic = make({}, SampleEdge::Periodic);
  const SampleLevels clamp = make({}, SampleEdge::Clamp);
  const double inf = std::numeric_limits<double>::infinity();
  // Large finite positions follow the edge rule: 250 wraps to 50, and 1e9 clamps to the last
  // frame, 99. Infinities and NaN go to frame 0 under both edges, so the clamped infinity gives 0
  // and not 99.
  const struct {
    const SampleLevels* levels;
    double position;
    float at;
  } cases[] = {
      {&periodic, -1.0, 99.0f}, {&periodic, 250.0, 50.0f}, {&periodic, 99.5, 99.5f},
      {&clamp, 1e9, 99.0f},     {&clamp, -5.0, 0.0f},      {&clamp, inf, 0.0f},
      {&periodic, -inf, 0.0f},  {&clamp, std::numeric_limits<double>::quiet_NaN(), 0.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(SampleLevels::read(*c.levels, c.position, 1.0).left, c.at) << c.position;
}

TEST_F(SampleLevelsReads, BatchesEqualScalarReadsAndBlendOnlyWhenNeeded) {
  const SampleLevels levels = make({2.0, 4.0}, SampleEdge::Periodic);
  const double positions[8] = {3.0, 17.25, -8.0, 150.0, 60.0, 99.9, 0.0, 42.0};
  // A batch makes a second kernel call only if one of its own lanes has a blend weight above 0. In
  // the last row that is lane 7, so read_x4, which looks at the first four, still needs one call.
  const struct {
    double steps[8];
    int batches_x4, batches_x8;
  } cases[] = {
      {{1.0, 0.5, 2.0, -1.0, 4.0, 8.0, 0.0, 1.0}, 1, 1},  // weight 0 everywhere (2.0 and 4.0 sit on factors)
      {{1.0, 1.0, 1.25, 1.0, 1.0, 1.0, 1.0, 1.0}, 2, 2},  // one lane blends
      {{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 3.0}, 1, 2},   // the blending lane is beyond the first four
  };
  for (const auto& c : cases) {
    dsp::SincStereo x4[4], x8[8];
    log = {};
    SampleLevels::read_x4(levels, positions, c.steps, x4);
    EXPECT_EQ(log.batches, c.batches_x4);
    log = {};
    SampleLevels::read_x8(levels, positions, c.steps, x8);
    EXPECT_EQ(log.batches, c.batches_x8);
    for (int i = 0; i < 8; ++i) {
      const dsp::SincStereo one = SampleLevels::read(levels, positions[i], c.steps[i]);
      // Exact equality: a lane must not depend on its neighbours, even when one of them forces the
      // second call.
      EXPECT_EQ(x8[i].left, one.left) << i;
      EXPECT_EQ(x8[i].right, one.right) << i;
      if (i < 4) {
        EXPECT_EQ(x4[i].left, one.left) << i;
        EXPECT_EQ(x4[i].right, one.right) << i;
      }
    }
  }
}

// The half-rate level holds sin(0.02 i), the same wave as sin(0.01 i) at twice the spacing, so a
// read should give sin(0.01 * position) whichever levels are mixed. Steps 2.7 and 3.5 use the
// reduced level alone, while 1.3 blends both.
TEST(SampleLevelsKernels, ReadsThroughTheWindowedSincSetWithoutAllocating) {
  std::vector<float> left(2000), right(2000);
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    right[i] = 0.5f;
  }
  SampleLevels levels;
  levels.base = *PreparedSample::from_stereo(left, right, 44100);
  std::vector<float> half_l(1000), half_r(1000, 0.5f);
  for (std::size_t i = 0; i < half_l.size(); ++i) half_l[i] = static_cast<float>(std::sin(0.02 * static_cast<double>(i)));
  levels.reduced.push_back({half_l, half_r, 2.0});
  // Fetched before the counter starts, so any setup of the kernel set is left out of the count.
  levels.kernels = dsp::windowed_sinc_kernels();
  // The positions stay well away from both ends of the 2000 frames, so the edge rule does not
  // colour the result.
  const double positions[8] = {500.0, 510.5, 777.7, 1000.0, 1200.25, 1500.0, 300.0, 900.0};
  const double steps[8] = {1.0, 1.3, 2.0, 2.7, 3.5, 0.5, 1.9, 1.1};
  dsp::SincStereo out[8];
  corvina::testing::AudioPathCounter counter;
  SampleLevels::read_x8(levels, positions, steps, out);
  const dsp::SincStereo one = SampleLevels::read(levels, 640.5, 1.7);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(out[i].left, std::sin(0.01 * positions[i]), 2e-3) << i;
    // A constant channel comes back unchanged only if the kernel weights, and the blend of the two
    // levels, sum to 1.
    EXPECT_NEAR(out[i].right, 0.5f, 1e-5) << i;
  }
  EXPECT_NEAR(one.left, std::sin(6.405), 2e-3);
}

}  // namespace
}  // namespace corvina::synth
