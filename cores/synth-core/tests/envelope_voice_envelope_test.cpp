// The voice envelope in both forms: stage ends, the sanitised controls, the
// sustain follower and control changes that keep level and stage.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/envelope/voice_envelope.hpp"

namespace corvina::synth {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Steps until the stage leaves `from`; returns the step count (1-based) and
// the value of that step.
std::pair<int, double> run_stage(VoiceEnvelope& e, EnvelopeStage from, int limit = 10'000'000) {
  for (int i = 1; i <= limit; ++i) {
    const double v = e.next_level_wide();
    if (e.stage() != from) return {i, v};
  }
  return {-1, 0.0};
}

TEST(VoiceEnvelope, AttackEndsExactlyAtOneInBothForms) {
  for (const bool wide : {true, false}) {
    std::array<float, 4> c = {0.5f, 150, 0.7f, 250};
    VoiceEnvelope e = VoiceEnvelope::make(c, wide, 48000.0f);
    e.set_stage(EnvelopeStage::Attack);
    const auto [n, value] = run_stage(e, EnvelopeStage::Attack);
    EXPECT_TRUE(n == 24 || n == 25) << wide << " " << n;
    EXPECT_EQ(value, 1.0) << wide;
    EXPECT_EQ(e.stage(), EnvelopeStage::Decay);
  }
}

TEST(VoiceEnvelope, ReleaseEndsAtZeroWideAndAtTheFloorNarrow) {
  for (const bool wide : {true, false}) {
    std::array<float, 4> c = {5, 150, 0.7f, 2};
    VoiceEnvelope e = VoiceEnvelope::make(c, wide, 48000.0f);
    e.set_stage(EnvelopeStage::Attack);
    run_stage(e, EnvelopeStage::Attack);
    e.set_stage(EnvelopeStage::Release);
    double before = e.level();
    double last = 0.0;
    int steps = 0;
    while (e.stage() == EnvelopeStage::Release && steps < 1000) {
      before = e.level();
      last = e.next_level_wide();
      ++steps;
    }
    ASSERT_EQ(e.stage(), EnvelopeStage::Idle) << wide;
    EXPECT_EQ(last, 0.0);
    EXPECT_EQ(e.level(), 0.0);
    // 2 ms at 48 kHz: 96 steps from 1 to 0 in the binary64 form; the binary32
    // form stops once the level is at most 1e-4, after ln(5000.5)/ln(10001)
    // of the time (89 steps).
    EXPECT_NEAR(steps, wide ? 96 : 89, 1) << wide;
    if (!wide) {
      EXPECT_GT(before, 1e-4);
    }
  }
  // The narrow form's last release value lies in (0, 1e-4] before the snap.
  std::array<float, 4> c = {5, 150, 0.7f, 2};
  VoiceEnvelope n = VoiceEnvelope::make(c, false, 48000.0f);
  n.set_stage(EnvelopeStage::Sustain);
  auto& narrow = const_cast<VoiceEnvelope::Narrow&>(std::get<VoiceEnvelope::Narrow>(n.form()));
  narrow.level = 0.5f;
  n.set_stage(EnvelopeStage::Release);
  float previous = 0.5f;
  while (n.stage() == EnvelopeStage::Release) {
    previous = narrow.level;
    n.next_level();
  }
  const float landed = (-0.0001f - previous) * narrow.coefficients.release + previous;
  EXPECT_LE(landed, 1e-4f);
  EXPECT_GT(landed, -1e-4f);
}

TEST(VoiceEnvelope, DecayToSustainOneAndZero) {
  // Sustain 1: the binary64 decay ends on its first step at the sustain.
  std::array<float, 4> one = {5, 150, 1.0f, 250};
  VoiceEnvelope e = VoiceEnvelope::make(one, true, 48000.0f);
  e.set_stage(EnvelopeStage::Decay);
  auto& w = const_cast<VoiceEnvelope::Wide&>(std::get<VoiceEnvelope::Wide>(e.form()));
  w.level = 1.0;
  EXPECT_EQ(e.next_level_wide(), 1.0);
  EXPECT_EQ(e.stage(), EnvelopeStage::Sustain);
  // Sustain 0: the decay chases −0.001 and the binary64 form snaps to 0.
  std::array<float, 4> zero = {5, 10, 0.0f, 250};
  VoiceEnvelope z = VoiceEnvelope::make(zero, true, 48000.0f);
  z.set_stage(EnvelopeStage::Attack);
  run_stage(z, EnvelopeStage::Attack);
  const auto [n, value] = run_stage(z, EnvelopeStage::Decay);
  EXPECT_GT(n, 0);
  EXPECT_EQ(z.stage(), EnvelopeStage::Sustain);
  EXPECT_EQ(z.level(), 0.0);
  EXPECT_EQ(value, 0.0);
}

TEST(VoiceEnvelope, SanitisedControlsAndSustainFollower) {
  std::array<float, 4> c = {kNaNf, 0.0f, 2.0f, 1e9f};
  VoiceEnvelope e = VoiceEnvelope::make(c, false, kNaNf);
  EXPECT_EQ(c, (std::array<float, 4>{5, 1, 1, 30000}));
  EXPECT_EQ(std::get<VoiceEnvelope::Narrow>(e.form()).sample_rate, 48000.0f);
  std::array<float, 4> slow = {5, 150, 0.5f, 250};
  VoiceEnvelope low = VoiceEnvelope::make(slow, true, 100.0f);
  EXPECT_EQ(std::get<VoiceEnvelope::Wide>(low.form()).law.sample_rate, 8000.0);
  for (const bool wide : {true, false}) {
    std::array<float, 4> s = {1, 20, 0.5f, 250};
    VoiceEnvelope v = VoiceEnvelope::make(s, wide, 48000.0f);
    v.set_stage(EnvelopeStage::Attack);
    run_stage(v, EnvelopeStage::Attack);
    run_stage(v, EnvelopeStage::Decay);
    for (int i = 0; i < 48000; ++i) v.next_level_wide();
    EXPECT_NEAR(v.level(), 0.5, 1e-3) << wide;
    // Raising the sustain moves the level there smoothly, without a jump.
    s[2] = 0.8f;
    v.set_controls(s);
    EXPECT_EQ(v.stage(), EnvelopeStage::Sustain);
    double previous = v.level();
    double largest_step = 0.0;
    testing::AudioPathCounter counter;
    for (int i = 0; i < 48000; ++i) {
      const double x = v.next_level_wide();
      largest_step = std::max(largest_step, x - previous);
      EXPECT_GE(x, previous - 1e-12);
      previous = x;
    }
    EXPECT_TRUE(counter.clean()) << counter.describe();
    EXPECT_NEAR(v.level(), 0.8, 1e-3) << wide;
    EXPECT_LT(largest_step, 0.01) << wide;
  }
}

}  // namespace
}  // namespace corvina::synth
