// The reduced levels of a prepared sample: their count, lengths and
// factors, a lowpass that keeps the coarser level free of what would alias
// and keeps DC, both edge rules at the ends, and the two summation orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/sample_sinc/kernel_table.hpp"
#include "synth/sample/sample_levels.hpp"

namespace corvina::synth {
namespace {

using sample_reduction::reduce;

std::vector<float> sine(std::size_t n, double cycles_per_frame) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * cycles_per_frame * static_cast<double>(i)));
  return x;
}

SharedSampleLevels prepared(std::vector<float> left, SampleEdge edge = SampleEdge::Clamp) {
  std::vector<float> right = left;
  return sample_reduction::prepare(*PreparedSample::from_stereo(std::move(left), std::move(right), 48000), edge,
                                   SampleReduction::OrderedF64, dsp::windowed_sinc_kernels());
}

TEST(SampleReduction, LevelsHalveUntilTheyWouldHoldFewerThan64Frames) {
  struct Case {
    std::size_t frames;
    std::vector<std::size_t> lengths;
  };
  const Case cases[] = {
      {127, {}},
      {128, {64}},
      {1000, {500, 250, 125}},
      {1001, {501, 251, 126}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    const SharedSampleLevels levels = prepared(std::vector<float>(c.frames, 0.25f));
    ASSERT_EQ(levels->reduced.size(), c.lengths.size());
    double factor = 1.0;
    for (std::size_t k = 0; k < c.lengths.size(); ++k) {
      factor *= 2.0;
      EXPECT_EQ(levels->reduced[k].left.size(), c.lengths[k]);
      EXPECT_EQ(levels->reduced[k].right.size(), c.lengths[k]);
      EXPECT_EQ(levels->reduced[k].factor, factor);
      EXPECT_EQ(levels->factor(k + 1), factor);
    }
    EXPECT_EQ(levels->base->frame_count(), c.frames);
  }
}

TEST(SampleReduction, KeepsTheBandBelowTheCoarserNyquistAndRemovesWhatWouldAlias) {
  // Whole periods over 4096 frames, so the periodic edge joins seamlessly.
  struct Case {
    double cycles;  // per frame of the finer level
    double low, high;  // bounds of the coarser level's peak
  };
  const Case cases[] = {
      {0.0625, 0.999, 1.001},  // passes
      {0.1484375, 0.99, 1.01},  // passes
      {0.3125, 0.0, 1e-3},     // would fold to 0.375: stopped
      {0.4375, 0.0, 1e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cycles);
    const std::vector<float> x = sine(4096, c.cycles);
    const std::vector<float> y = reduce(x, SampleEdge::Periodic, SampleReduction::OrderedF64);
    ASSERT_EQ(y.size(), 2048u);
    double peak = 0.0;
    for (const float v : y) peak = std::max(peak, std::fabs(static_cast<double>(v)));
    EXPECT_GE(peak, c.low);
    EXPECT_LE(peak, c.high);
  }
  // A passed tone keeps its phase: frame i of the coarser level stands at 2i.
  const std::vector<float> y = reduce(sine(4096, 0.0625), SampleEdge::Periodic, SampleReduction::OrderedF64);
  for (std::size_t i = 0; i < y.size(); i += 97)
    EXPECT_NEAR(y[i], std::sin(2.0 * std::numbers::pi * 0.0625 * 2.0 * static_cast<double>(i)), 1e-3) << i;
}

TEST(SampleReduction, DcPassesAndTheEdgesFollowTheEdgeRule) {
  const std::vector<float> flat(300, 0.5f);
  for (const SampleEdge edge : {SampleEdge::Clamp, SampleEdge::Periodic})
    for (const float v : reduce(flat, edge, SampleReduction::BalancedF64)) EXPECT_NEAR(v, 0.5f, 1e-7f);
  // Silence but for the last frame: the wrap brings it to the first coarse
  // frames, the clamp repeats the silent first frame.
  std::vector<float> tail(300, 0.0f);
  tail.back() = 1.0f;
  const std::vector<float> periodic = reduce(tail, SampleEdge::Periodic, SampleReduction::OrderedF64);
  const std::vector<float> clamped = reduce(tail, SampleEdge::Clamp, SampleReduction::OrderedF64);
  EXPECT_GT(std::fabs(periodic[0]), 1e-3f);
  EXPECT_EQ(clamped[0], 0.0f);
  // Repeated end frames: a sample ending on a held 1 ends its level on 1.
  std::vector<float> step(300, 0.0f);
  for (std::size_t i = 150; i < step.size(); ++i) step[i] = 1.0f;
  EXPECT_NEAR(reduce(step, SampleEdge::Clamp, SampleReduction::OrderedF64).back(), 1.0f, 1e-6f);
}

TEST(SampleReduction, TheTwoSummationOrdersAgreeToRounding) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> noise(4096);
  for (float& v : noise) v = u(rng);
  const std::vector<float> ordered = reduce(noise, SampleEdge::Clamp, SampleReduction::OrderedF64);
  const std::vector<float> balanced = reduce(noise, SampleEdge::Clamp, SampleReduction::BalancedF64);
  ASSERT_EQ(ordered.size(), balanced.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) EXPECT_NEAR(ordered[i], balanced[i], 1e-6f) << i;
  // Each order is a fixed rule: the same input gives the same bits.
  EXPECT_EQ(reduce(noise, SampleEdge::Clamp, SampleReduction::BalancedF64), balanced);
}

// ordered_f64 sums each frame's 63 products tap by tap from 0, rounded once
// to binary32: every frame, near the ends (edge rule) and inside, of
// lengths that leave each remainder of four frames.
TEST(SampleReduction, OrderedSumsAddTheTapsOneByOne) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const auto& h = sample_reduction::taps();
  for (std::size_t frames : {200u, 201u, 203u, 205u}) {
    SCOPED_TRACE(frames);
    std::vector<float> x(frames);
    for (float& v : x) v = u(rng);
    const std::vector<float> y = reduce(x, SampleEdge::Clamp, SampleReduction::OrderedF64);
    ASSERT_EQ(y.size(), (frames + 1) / 2);
    for (std::size_t i = 0; i < y.size(); ++i) {
      double sum = 0.0;
      for (std::size_t j = 0; j < h.size(); ++j) {
        const long at = static_cast<long>(2 * i + j) - static_cast<long>(sample_reduction::kHalfWidth);
        sum += h[j] * static_cast<double>(x[static_cast<std::size_t>(std::clamp<long>(at, 0, static_cast<long>(frames) - 1))]);
      }
      ASSERT_EQ(std::bit_cast<std::uint32_t>(y[i]), std::bit_cast<std::uint32_t>(static_cast<float>(sum))) << i;
    }
  }
}

}  // namespace
}  // namespace corvina::synth
