/*
 * Tests the one-pole smoothers that glide values such as gains towards a target, in double and
 * single precision, and the single step used for parameter slots. A smoother holds a current
 * value, a target and a coefficient; each frame covers that fraction of the remaining distance.
 * Moving by many frames at once uses a power of 1 - coefficient, so the tests compare it with
 * repeated steps and probe overflow, underflow and the frame cap.
 */
#include "fx/smoother.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvina_testing/audio_path_counter.hpp"

namespace corvina::fx {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

struct CoefficientCase {
  const char* name;
  double time_ms;
  double rate;
  double expected;
};

TEST(OnePoleSmoother64, CoefficientFromTimeAndRate) {
  // The coefficient is 1 - exp(-1 / n) for n = time * rate / 1000 frames, so 10 ms at 48 kHz gives
  // n = 480. At the rate counted as 1, 1000 ms is a single frame. Where n is not a positive finite
  // number, the coefficient is 1 and the value jumps.
  const CoefficientCase cases[] = {
      {"10 ms at 48 kHz", 10.0, 48000.0, 1.0 - std::exp(-1.0 / 480.0)},
      {"zero time jumps", 0.0, 48000.0, 1.0},
      {"negative time jumps", -5.0, 48000.0, 1.0},
      {"NaN time jumps", kNan, 48000.0, 1.0},
      {"infinite rate jumps", 10.0, kInf, 1.0},
      {"rate below 1 counts as 1", 1000.0, 0.25, 1.0 - std::exp(-1.0)},
      {"overflowing frame count jumps", 1e308, 1e308, 1.0},
  };
  for (const auto& c : cases) {
    const auto s = OnePoleSmoother64::make(0.5, c.time_ms, c.rate);
    EXPECT_NEAR(s.coefficient, c.expected, 1e-15) << c.name;
    EXPECT_EQ(s.current, 0.5) << c.name;
    EXPECT_EQ(s.target, 0.5) << c.name;
  }
  EXPECT_NEAR(OnePoleSmoother64::make(0.5, 10.0, 48000.0).coefficient, 0.00208116, 1e-8);
}

TEST(OnePoleSmoother64, NonFiniteInitialValueRestsOnZero) {
  for (double v : {kNan, kInf, -kInf}) {
    const auto s = OnePoleSmoother64::make(v, 15.0, 48000.0);
    EXPECT_EQ(s.current, 0.0);
    EXPECT_EQ(s.target, 0.0);
  }
}

TEST(OnePoleSmoother64, AdvanceEdgeCases) {
  // The fields are current, target and coefficient. No frames leave the value alone; two frames at
  // 0.5 leave 0.5 * 0.5 = 0.25 of the distance, hence 0.75.
  OnePoleSmoother64 s{0.0, 1.0, 0.5};
  EXPECT_EQ(s.advance(0), 0.0);
  EXPECT_EQ(s.current, 0.0);
  EXPECT_DOUBLE_EQ(s.advance(2), 0.75);

  OnePoleSmoother64 jump{0.25, -3.0, 1.0};
  EXPECT_EQ(jump.advance(1), -3.0);

  // A value already on its target must stay there exactly, without rounding drift over a million
  // frames.
  OnePoleSmoother64 rest{0.7, 0.7, 0.01};
  EXPECT_EQ(rest.advance(1000000), 0.7);

  // The difference overflows: the weighted mean stays finite.
  OnePoleSmoother64 wide{-1e308, 1e308, 0.5};
  EXPECT_EQ(wide.advance(1), 0.0);

  // The remaining distance underflows to nothing: land on the target.
  OnePoleSmoother64 far{0.0, 1.0, 0.5};
  EXPECT_EQ(far.advance(1u << 20), 1.0);
}

TEST(OnePoleSmoother64, BlockAdvanceMatchesSingleSteps) {
  for (std::uint64_t n : {1u, 7u, 256u, 4800u}) {
    auto block = OnePoleSmoother64::make(1.0, 15.0, 48000.0);
    // A glide from 1 to 0 over up to 4800 frames, more than six time constants of 720 frames. The
    // tolerance allows for the rounding that single steps pile up and one power does not.
    block.target = 0.0;
    auto single = block;
    auto stepped = block;
    block.advance(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      single.advance(1);
      stepped.step();
    }
    EXPECT_NEAR(block.current, single.current, 1e-12) << n;
    EXPECT_NEAR(block.current, stepped.current, 1e-12) << n;
  }
}

TEST(OnePoleSmoother32, AdvanceFollowsTheSameLaw) {
  OnePoleSmoother32 s{0.0f, 1.0f, 0.5f};
  EXPECT_EQ(s.advance(0), 0.0f);
  EXPECT_FLOAT_EQ(s.advance(2), 0.75f);

  OnePoleSmoother32 jump{0.25f, -3.0f, 1.0f};
  EXPECT_EQ(jump.advance(1), -3.0f);
}

TEST(OnePoleSmoother32, FrameCountIsCapped) {
  // Any binary32 factor below 1 in magnitude is 0 after 2^31 frames, so the
  // cap shows only where |1 - k| is exactly 1: with k = 2 every frame flips
  // the sign, and the parity of the frame count actually used decides it.
  // The cap, 2^31 - 1, is odd.
  const struct {
    std::uint64_t frames;
    float expected;
  } cases[] = {
      {2147483646ull, 1.0f},
      {2147483647ull, -1.0f},
      {2147483648ull, -1.0f},
      {1ull << 40, -1.0f},
      {UINT64_MAX - 1, -1.0f},
  };
  for (const auto& c : cases) {
    OnePoleSmoother32 s{1.0f, 0.0f, 2.0f};
    EXPECT_EQ(s.advance(c.frames), c.expected) << c.frames;
  }
}

// step_parameter takes a type of the caller's own, as long as it has these three fields. The extra
// field is there to show that nothing else is touched.
struct Slot {
  double current;
  double target;
  double coefficient;
  double other = 42.0;
};

TEST(EffectParameterStep, StepsLikeTheSmoother) {
  Slot s{0.0, 1.0, 0.5};
  step_parameter(s);
  EXPECT_EQ(s.current, 0.5);
  step_parameter(s);
  EXPECT_EQ(s.current, 0.75);
  EXPECT_EQ(s.other, 42.0);

  Slot jump{3.0, -1.0, 1.0};
  step_parameter(jump);
  EXPECT_EQ(jump.current, -1.0);

  Slot wide{-1e308, 1e308, 0.5};
  step_parameter(wide);
  EXPECT_EQ(wide.current, 0.0);

  // An infinite current value stays infinite. Adding a fraction of the difference would give
  // infinity minus infinity, which is NaN; the weighted mean avoids that.
  Slot infinite{kInf, 0.0, 0.5};
  step_parameter(infinite);
  EXPECT_EQ(infinite.current, kInf);
}

TEST(Smoothers, NoAllocationOrLock) {
  auto s = OnePoleSmoother64::make(0.0, 15.0, 48000.0);
  s.target = 1.0;
  OnePoleSmoother32 t{0.0f, 1.0f, 0.01f};
  // Set up after the smoothers, so that only the advance and step calls are counted.
  corvina::testing::AudioPathCounter counter;
  s.advance(256);
  s.step();
  t.advance(256);
  t.step();
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

}  // namespace
}  // namespace corvina::fx
