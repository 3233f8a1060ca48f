#include <gtest/gtest.h>

#include <limits>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/latency/alignment.hpp"

namespace corvina::synth {
namespace {

TEST(LatencyPlan, TargetIsTheLargestPlusRoomForFractions) {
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
  const std::vector<float> bad = {0.0f, std::numeric_limits<float>::quiet_NaN()};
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

TEST(AlignmentDelay, FractionalKernelIsNotBuiltYet) {
  EXPECT_DEATH((void)AlignmentDelay::make(0.0f, 51.25f, nullptr), "fractional-delay kernel");
}

TEST(AlignmentDelay, ImpulseLeavesAfterExactlyTheDelay) {
  auto delay = AlignmentDelay::make(0.0f, 19.0f, nullptr);
  ASSERT_TRUE(delay.has_value());
  corvina::testing::AudioPathCounter counter;
  for (int i = 0; i < 40; ++i) {
    const StereoFrame out = delay->process(i == 0 ? 1.0f : 0.0f, i == 0 ? -2.0f : 0.0f);
    EXPECT_EQ(out.left, i == 19 ? 1.0f : 0.0f) << i;
    EXPECT_EQ(out.right, i == 19 ? -2.0f : 0.0f) << i;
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
  EXPECT_EQ(budget.reserved(), (dsp::StorageSize{0, 0}));
  dsp::SynthesisMemoryBudget small({100, 4});
  const auto refused = AlignmentDelay::make(0.0f, 19.0f, &small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "synthesis memory budget exceeded");
}

}  // namespace
}  // namespace corvina::synth
