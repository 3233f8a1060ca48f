/*
 * Checks how tracks of different latency are lined up. LatencyPlan::target turns the tracks'
 * latencies into one common target, and AlignmentDelay::make builds for each track the delay that
 * makes up the difference, or returns an error. The tests cover the chosen shape, the refusals,
 * the storage reserved in a budget and, by sending an impulse through process(), the frame at
 * which sound comes out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "corvina_testing/audio_path_counter.hpp"
#include "dsp/delay/fractional.hpp"
#include "synth/latency/alignment.hpp"

namespace corvina::synth {
namespace {

TEST(LatencyPlan, TargetIsTheLargestPlusRoomForFractions) {
  // What counts is the difference to the largest latency, not whether a latency is itself
  // fractional. {0, 19.25} would need a delay of 19.25, too short for a fractional one, so 32 is
  // added: 51.25. {19.25, 24.25} differ by a whole 5 and stay at 24.25.
  const struct {
    std::vector<float> latencies;
    float target;
  } cases[] = {
      {{}, 0.0f},
      {{0, 0, 0}, 0.0f},
      {{0, 19}, 19.0f},
      {{0, 19.25f}, 51.25f},
      {{19.25f, 24.25f}, 24.25f},
      {{24.5f}, 24.5f},
  };
  for (const auto& c : cases) EXPECT_EQ(LatencyPlan::target(c.latencies), c.target);
}

TEST(LatencyPlan, InvalidLatencyIsFatal) {
  // The NaN comes second because comparisons with NaN are false, so a plain search for the maximum
  // could pass over it.
  const std::vector<float> bad = {0.0f, std::numeric_limits<float>::quiet_NaN()};
  // A bad latency ends the process here, whereas AlignmentDelay::make returns InvalidShape for the
  // same values.
  EXPECT_DEATH(LatencyPlan::target(bad), "invalid instrument latency: NaN");
  const std::vector<float> big = {70000.0f};
  EXPECT_DEATH(LatencyPlan::target(big), "invalid instrument latency: 70000");
}

TEST(AlignmentDelay, ShapesAndRefusals) {
  using K = AlignmentDelay::Kind;
  using dsp::StorageLayoutError;
  const struct {
    const char* name;
    float own, target;
    // A row sets either kind or error; kind is dereferenced only when error is empty. The row with
    // 70000 twice shows that the own latency is checked even when the difference is zero.
    std::optional<K> kind;
    std::uint64_t length;
    std::optional<StorageLayoutError> error;
  } cases[] = {
      {"no delay", 19.0f, 19.0f, K::None, 0, std::nullopt},
      {"integer", 0.0f, 19.0f, K::Integer, 19, std::nullopt},
      {"fraction below 32 frames", 0.0f, 19.25f, std::nullopt, 0, StorageLayoutError::InvalidShape},
      {"target below own latency", 5.0f, 4.0f, std::nullopt, 0, StorageLayoutError::InvalidShape},
      {"own latency NaN", std::numeric_limits<float>::quiet_NaN(), 4.0f, std::nullopt, 0,
       StorageLayoutError::InvalidShape},
      {"own latency above 65536", 70000.0f, 70000.0f, std::nullopt, 0, StorageLayoutError::InvalidShape},
      {"target infinite", 0.0f, std::numeric_limits<float>::infinity(), std::nullopt, 0,
       StorageLayoutError::InvalidShape},
      {"ring of 2^60 frames", 0.0f, 1.2089258e24f, std::nullopt, 0, StorageLayoutError::CapacityOverflow},
  };
  for (const auto& c : cases) {
    const auto delay = AlignmentDelay::make(c.own, c.target, nullptr);
    if (c.error) {
      ASSERT_FALSE(delay.has_value()) << c.name;
      EXPECT_EQ(delay.error().kind, ResourceAdmissionError::Kind::Layout) << c.name;
      EXPECT_EQ(delay.error().layout, *c.error) << c.name;
    } else {
      ASSERT_TRUE(delay.has_value()) << c.name;
      EXPECT_EQ(delay->kind(), *c.kind) << c.name;
      EXPECT_EQ(delay->length(), c.length) << c.name;
      EXPECT_EQ(delay->delay(), c.target - c.own) << c.name;
    }
  }
}

// Latencies {0, 19.25}: the target is 51.25; the first track's delay is
// fractional (n = 51: ring 84, tap offset 20) and the second's whole (32).
TEST(AlignmentDelay, FractionalPlanShapesBothTracks) {
  const std::vector<float> latencies = {0.0f, 19.25f};
  const float target = LatencyPlan::target(latencies);
  ASSERT_EQ(target, 51.25f);
  // Just enough allocations for two rings: the second make() fails if the first takes more than
  // one.
  dsp::SynthesisMemoryBudget budget({1000, 2});
  auto first = AlignmentDelay::make(0.0f, target, &budget);
  auto second = AlignmentDelay::make(19.25f, target, &budget);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->kind(), AlignmentDelay::Kind::Fractional);
  EXPECT_EQ(first->length(), 84u);
  // The kernel peaks at tap 31, so the offset is 51 - 31 = 20, and 64 taps from there give the
  // ring of 84. The remaining 0.25 selects the kernel.
  EXPECT_EQ(first->tap_offset(), 20u);
  EXPECT_EQ(first->delay(), 51.25f);
  EXPECT_EQ(first->kernel(), dsp::FractionalDelay::make(0.25f).taps);
  EXPECT_EQ(second->kind(), AlignmentDelay::Kind::Integer);
  EXPECT_EQ(second->length(), 32u);
  // A stereo frame takes 8 bytes, so both rings come to 116 * 8 = 928 of the 1000 bytes.
  EXPECT_EQ(budget.reserved(), (dsp::StorageSize{(84 + 32) * 8, 2}));
}

// An impulse comes out as the kernel itself, starting tap offset frames
// later: frame 20 + j carries tap j, so the peak lies at 20 + 31.25 = 51.25.
TEST(AlignmentDelay, FractionalImpulseLandsWhereTheKernelPutsIt) {
  auto delay = AlignmentDelay::make(0.0f, 51.25f, nullptr);
  ASSERT_TRUE(delay.has_value());
  const auto& kernel = delay->kernel();
  // Created after make(), so that building the ring stays out of the counted span.
  corvina::testing::AudioPathCounter counter;
  // 200 frames go round the ring of 84 more than twice, so an impulse left in it would show up
  // again from frame 104.
  for (std::uint64_t i = 0; i < 200; ++i) {
    const StereoFrame out = delay->process(i == 0 ? 1.0f : 0.0f, i == 0 ? -0.5f : 0.0f);
    const bool in_kernel = i >= 20 && i < 84;
    EXPECT_EQ(out.left, in_kernel ? kernel[i - 20] : 0.0f) << i;
    // Halving a float only changes its exponent, so an exact comparison holds.
    EXPECT_EQ(out.right, in_kernel ? static_cast<float>(-0.5 * kernel[i - 20]) : 0.0f) << i;
    EXPECT_EQ(delay->holds_sound(), i < 84) << i;  // until the ring overwrites it
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  const auto peak = std::max_element(kernel.begin(), kernel.end()) - kernel.begin();
  EXPECT_EQ(peak, 31);
}

TEST(AlignmentDelay, ImpulseLeavesAfterExactlyTheDelay) {
  auto delay = AlignmentDelay::make(0.0f, 19.0f, nullptr);
  ASSERT_TRUE(delay.has_value());
  corvina::testing::AudioPathCounter counter;
  // 40 frames also cover frame 38, where an impulse left in the ring of 19 would come out again.
  for (int i = 0; i < 40; ++i) {
    const StereoFrame out = delay->process(i == 0 ? 1.0f : 0.0f, i == 0 ? -2.0f : 0.0f);
    EXPECT_EQ(out.left, i == 19 ? 1.0f : 0.0f) << i;
    EXPECT_EQ(out.right, i == 19 ? -2.0f : 0.0f) << i;
    // False already at frame 19: the call that puts the impulse out also overwrites its slot with
    // silence.
    EXPECT_EQ(delay->holds_sound(), i < 19) << i;
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

TEST(AlignmentDelay, ReservesItsRingInABudget) {
  dsp::SynthesisMemoryBudget budget({1000, 4});
  {
    auto delay = AlignmentDelay::make(0.0f, 19.0f, &budget);
    ASSERT_TRUE(delay.has_value());
    EXPECT_EQ(budget.reserved(), (dsp::StorageSize{152, 1}));
    auto none = AlignmentDelay::make(3.0f, 3.0f, &budget);
    EXPECT_EQ(budget.reserved(), (dsp::StorageSize{152, 1}));  // nothing to allocate
  }
  // Leaving the scope destroys the delay, which gives back both its bytes and its allocation.
  EXPECT_EQ(budget.reserved(), (dsp::StorageSize{0, 0}));
  // 19 frames need 152 bytes, over the 100 allowed, while the allocation count would fit.
  dsp::SynthesisMemoryBudget small({100, 4});
  const auto refused = AlignmentDelay::make(0.0f, 19.0f, &small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "synthesis memory budget exceeded");
}

}  // namespace
}  // namespace corvina::synth
