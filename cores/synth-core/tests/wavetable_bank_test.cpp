// Wavetable bank reads: frame and phase positions, the Catmull-Rom wrap,
// the level choice and its crossfade.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/wavetable/bank.hpp"

namespace corvina::synth {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// A frame of length n holding the constant c.
std::vector<float> constant(std::size_t n, float c) { return std::vector<float>(n, c); }

TEST(WavetableBankRead, FramePositionTable) {
  const std::vector<std::vector<float>> frames = {constant(8, 1.0f), constant(8, 2.0f), constant(8, 4.0f)};
  struct Case {
    float position, expected;
  };
  const Case cases[] = {{0.5f, 2.0f},   // frame 1 alone
                        {1.0f, 4.0f},   // the last frame alone (B clamped, fraction 0)
                        {0.0f, 1.0f},   {0.25f, 1.5f}, {0.75f, 3.0f},
                        {-3.0f, 1.0f},  {7.0f, 4.0f}};
  for (const Case& c : cases) EXPECT_EQ(WavetableBank::read_interpolated(frames, 0.3, c.position), c.expected) << c.position;
  EXPECT_TRUE(std::isnan(WavetableBank::read_interpolated(frames, 0.3, kNaNf)));
  EXPECT_TRUE(std::isnan(WavetableBank::read_interpolated(frames, std::nan(""), 0.5f)));
}

TEST(WavetableBankRead, PhaseAndCatmullRom) {
  // A ramp frame: sample i holds i; Catmull-Rom is exact on the ramp inside.
  std::vector<float> ramp(8);
  for (std::size_t i = 0; i < 8; ++i) ramp[i] = static_cast<float>(i);
  const std::vector<std::vector<float>> one = {ramp};
  struct Case {
    double phase;
    float expected;
  };
  const Case cases[] = {{0.25, 2.0f}, {-0.25, 6.0f},  // −0.25 reads at 0.75
                        {1.0, 0.0f},  {0.3125, 2.5f}, {2.5, 4.0f}};
  for (const Case& c : cases) EXPECT_EQ(WavetableBank::read_interpolated(one, c.phase, 0.0f), c.expected) << c.phase;
  // At index 0, x(−1) is the last sample: a frame that is 0 except its last
  // sample answers between 0 and 1 with the Catmull-Rom tangent of that sample.
  std::vector<float> spike(8, 0.0f);
  spike[7] = 1.0f;
  const std::vector<std::vector<float>> s = {spike};
  const float t = 0.5f;
  const float a = 0.0f - 1.0f, b = 2.0f;  // ((x0 − x1)·3 + x2) − x(−1); (x1·4 + (−5·x0 + 2x(−1))) − x2
  EXPECT_EQ(WavetableBank::read_interpolated(s, 0.5 / 8.0, 0.0f), ((a * t + b) * t + (0.0f - 1.0f)) * (0.5f * t));
  EXPECT_EQ(WavetableBank::read_interpolated(s, 7.0 / 8.0, 0.0f), 1.0f);
}

WavetableBank three_levels() {
  // Levels of 64, 32 and 16 harmonics holding 1, 2 and 3.
  WavetableBank bank;
  bank.levels.push_back({{constant(16, 1.0f)}, 64});
  bank.levels.push_back({{constant(16, 2.0f)}, 32});
  bank.levels.push_back({{constant(16, 3.0f)}, 16});
  return bank;
}

TEST(WavetableBankRead, LevelChoiceAndCrossfade) {
  const WavetableBank bank = three_levels();
  struct Case {
    float frequency, expected;
  };
  // Level 0 fades from 168.75 Hz to 337.5 Hz; level 1 from 337.5 to 675.
  const float fade300 = (300.0f - 168.75f) / (337.5f - 168.75f);
  const Case cases[] = {{300.0f, 1.0f + (2.0f - 1.0f) * fade300},
                        {-300.0f, 1.0f + (2.0f - 1.0f) * fade300},  // |frequency|
                        {100.0f, 1.0f},                              // below the fade
                        {337.5f, 2.0f},                              // level 0's limit: fully level 1
                        {506.25f, 2.5f},                             // level 1 half way to level 2
                        {20000.0f, 3.0f},                            // the last level, no crossfade
                        {kNaNf, 3.0f}};                              // nothing qualifies
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(WavetableBank::read_band_limited(bank, 0.1, 0.0f, c.frequency, 48000.0f), c.expected)
        << c.frequency;
  }
  EXPECT_NEAR(fade300, 0.7778f, 1e-4f);
  testing::AudioPathCounter counter;
  float sum = 0.0f;
  for (int i = 0; i < 1000; ++i) sum += WavetableBank::read_band_limited(bank, i * 0.001, 0.5f, 250.0f, 48000.0f);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_GT(sum, 0.0f);
}

TEST(WavetableBankReadDeathTest, EmptyPartsAreFatal) {
  const WavetableBank empty;
  EXPECT_DEATH(WavetableBank::read_band_limited(empty, 0.0, 0.0f, 100.0f, 48000.0f), "index out of bounds");
  const std::vector<std::vector<float>> none;
  EXPECT_DEATH(WavetableBank::read_interpolated(none, 0.0, 0.0f), "index out of bounds");
  const std::vector<std::vector<float>> empty_frame = {{}};
  EXPECT_DEATH(WavetableBank::read_interpolated(empty_frame, 0.0, 0.0f), "index out of bounds");
}

}  // namespace
}  // namespace corvina::synth
