/*
 * Checks note naming by itself with computed frequencies, then the whole estimate with synthetic
 * tones. The refusal cases start from one working configuration and spoil one thing at a time, so
 * each stops at a different check in estimate_pitch. Later tests cover the shortest accepted
 * input, accuracy, the level clamp and the confidence scale.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tuner/fft.hpp"

namespace corvina::pitch {
namespace {

std::vector<float> sine(double hz, std::size_t count, double rate = 48000.0, double amplitude = 0.5) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
  return out;
}

// The band surrounds C4 at 261.63 Hz. The requested size of 65536 is an upper wish: estimate_pitch
// cuts it to four times the window.
PitchConfig smoke_config() { return PitchConfig{240.0, 285.0, 0.001, 0.0, 65536}; }

TEST(NoteForFrequency, NamesNotesAcrossTheRange) {
  struct Case {
    double midi;
    const char* note;
  } cases[] = {{69, "A4"}, {60, "C4"}, {61, "C#4"}, {59, "B3"}, {0, "C-1"}, {-1, "B-2"}, {-12, "C-2"},
               {-13, "B-3"}, {127, "G9"}, {128, "G#9"}};
  for (const auto& c : cases) {
    // This inverts the formula in note_for_frequency, so the cents should vanish. The negative
    // notes test that octaves round down below note 0.
    const double hz = 440.0 * std::exp2((c.midi - 69.0) / 12.0);
    auto [note, cents] = note_for_frequency(hz);
    EXPECT_EQ(note, c.note) << c.midi;
    EXPECT_NEAR(cents, 0.0, 1e-9) << c.midi;
  }
}

TEST(NoteForFrequency, CentsAndHalfwayRounding) {
  auto [sharp, sharp_cents] = note_for_frequency(440.0 * std::exp2(30.0 / 1200.0));
  EXPECT_EQ(sharp, "A4");
  EXPECT_NEAR(sharp_cents, 30.0, 1e-9);
  // Just above a quarter tone rounds to the next note, with negative cents.
  auto [next, next_cents] = note_for_frequency(440.0 * std::exp2(50.001 / 1200.0));
  EXPECT_EQ(next, "A#4");
  EXPECT_NEAR(next_cents, -49.999, 1e-6);
  // NaN saturates to note 0.
  EXPECT_EQ(note_for_frequency(std::numeric_limits<double>::quiet_NaN()).first, "C-1");
}

TEST(EstimatePitch, RefusesInputsItCannotJudge) {
  const auto tone = sine(261.63, 48000);
  PitchConfig narrow = smoke_config();
  narrow.min_frequency_hz = 260.0;
  // At 2.93 Hz per bin, 260 Hz rounds up to bin 89 and 262 Hz rounds down to 89. A single bin is
  // too few for the search.
  narrow.max_frequency_hz = 262.0;  // under two bins of 2.93 Hz
  PitchConfig inverted = smoke_config();
  inverted.min_frequency_hz = 300.0;
  PitchConfig picky = smoke_config();
  // Confidence is clamped to 1, so no tone can reach 1.5.
  picky.min_confidence = 1.5;
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::uint32_t rate;
    PitchConfig config;
  } cases[] = {
      {"no samples", {}, 48000, smoke_config()},
      {"silence", std::vector<float>(48000, 0.0f), 48000, smoke_config()},
      {"zero rate", tone, 0, smoke_config()},
      {"band under two bins", tone, 48000, narrow},
      {"band upside down", tone, 48000, inverted},
      {"confidence above reach", tone, 48000, picky},
  };
  for (const auto& c : cases) EXPECT_FALSE(estimate_pitch(c.samples, c.rate, c.config).has_value()) << c.name;
}

TEST(EstimatePitch, NeedsAtLeast512Samples) {
  // At 48 kHz with a 240 Hz floor two periods are 400 samples; the floor is 512.
  EXPECT_FALSE(estimate_pitch(sine(261.63, 511), 48000, smoke_config()).has_value());
  // With 512 samples the transform has 2048 points and bins of 23.44 Hz, so the band holds just
  // bins 11 and 12, the fewest accepted.
  const auto est = estimate_pitch(sine(261.63, 512), 48000, smoke_config());
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ(est->note, "C4");
}

TEST(EstimatePitch, NamesSineTones) {
  struct Case {
    double hz;
    double lo, hi;
    const char* note;
  } cases[] = {{440.0, 400.0, 480.0, "A4"}, {261.63, 240.0, 285.0, "C4"}, {110.0, 90.0, 130.0, "A2"},
               {1000.0, 900.0, 1100.0, "B5"}};
  for (const auto& c : cases) {
    PitchConfig config{c.lo, c.hi, 0.001, 0.0, 65536};
    const auto est = estimate_pitch(sine(c.hz, 48000), 48000, config);
    ASSERT_TRUE(est.has_value()) << c.hz;
    EXPECT_EQ(est->note, c.note) << c.hz;
    // The tolerance is tighter than the bins: 110 Hz lies nearest to bin 38 at 111.33 Hz, so it
    // passes only if the parabola moves the peak.
    EXPECT_NEAR(est->frequency_hz, c.hz, 1.0) << c.hz;
    EXPECT_GT(est->confidence, 0.0) << c.hz;
    EXPECT_NEAR(est->rms, 0.5 / std::sqrt(2.0), 1e-3) << c.hz;
  }
  const auto a4 = estimate_pitch(sine(440.0, 48000), 48000, PitchConfig{400.0, 480.0, 0.001, 0.0, 65536});
  EXPECT_NEAR(a4->cents, 0.0, 4.0);
}

TEST(EstimatePitch, RmsIsClampedToOne) {
  // An amplitude of 4 has a raw level near 2.83, well above the clamp.
  const auto est = estimate_pitch(sine(261.63, 4800, 48000.0, 4.0), 48000, smoke_config());
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ(est->rms, 1.0);
}

TEST(EstimatePitch, FlatBandGivesZeroConfidence) {
  // One windowed impulse, with the first sample (window weight 0) cancelling
  // the mean: every bin of the spectrum has the same magnitude.
  std::vector<float> samples(512, 0.0f);
  samples[0] = -1.0f;
  samples[256] = 1.0f;
  PitchConfig config{240.0, 285.0, 0.0, 0.0, 2048};
  const auto est = estimate_pitch(samples, 48000, config);
  // A confidence near 0 still passes a minimum of 0, since only a minimum above the confidence
  // refuses.
  ASSERT_TRUE(est.has_value());
  EXPECT_NEAR(est->confidence, 0.0, 1e-6);
  // Raising the minimum just above the flat band's score turns the same input into a refusal.
  config.min_confidence = 1e-3;
  EXPECT_FALSE(estimate_pitch(samples, 48000, config).has_value());
}

}  // namespace
}  // namespace corvina::pitch
