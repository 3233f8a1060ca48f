/*
 * Checks that clamp_settings_for_rate repairs out-of-range and NaN synth settings, with the sample
 * rate passed in setting the limit for the cutoff.
 */
#include "synth/instruments/models/subtractive_settings.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvina::synth {
namespace {

TEST(SubtractiveSettings, ShapeBytesOutsideTheShapesBecomeTheSaw) {
  struct Case {
    std::uint8_t in, out;
  };
  // Bytes 0, 2 and 3 pass through, while 4, the first past them, and 255 both become 1.
  for (Case c : {Case{0, 0}, Case{2, 2}, Case{3, 3}, Case{4, 1}, Case{255, 1}}) {
    SubtractiveSettings s;
    s.osc1_shape = c.in;
    s.osc2_shape = c.in;
    const auto out = synth_model::clamp_settings_for_rate(s, 48000.0f);
    EXPECT_EQ(out.osc1_shape, c.out) << int(c.in);
    EXPECT_EQ(out.osc2_shape, c.out) << int(c.in);
  }
}

TEST(SubtractiveSettings, RepairsFieldsOctavesAndTheRateBoundCutoff) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  SubtractiveSettings s;
  s.cutoff_hz = 1e9f;
  s.lfo_rate_hz = nan;
  s.resonance = 3.0f;
  s.osc1_pulse_width = 0.0f;
  s.osc1_octave = -9;
  s.osc2_octave = 100;
  s.gain = nan;
  const auto out = synth_model::clamp_settings_for_rate(s, 8000.0f);
  // The limit follows the rate: at 8000 Hz it is 3600, or 0.45 of the rate.
  EXPECT_EQ(out.cutoff_hz, 3600.0f);
  EXPECT_EQ(out.lfo_rate_hz, 5.0f);
  EXPECT_EQ(out.resonance, 1.0f);
  EXPECT_EQ(out.osc1_pulse_width, 0.05f);
  EXPECT_EQ(out.osc1_octave, -3);
  EXPECT_EQ(out.osc2_octave, 3);
  EXPECT_EQ(out.gain, 1.0f);
  // NaN has no nearest bound, so it becomes 1200.
  s.cutoff_hz = nan;
  EXPECT_EQ(synth_model::clamp_settings_for_rate(s, 48000.0f).cutoff_hz, 1200.0f);
}

}  // namespace
}  // namespace corvina::synth
