#pragma once
// The settings record of the two-oscillator subtractive model and its
// sanitiser for a sample rate. (The model's voices are not part of this
// build; the factory refuses the kind.)
#include <cstdint>
#include <type_traits>

#include "synth/instrument/instrument.hpp"

namespace corvina::synth {

struct SubtractiveSettings {
  static constexpr SettingsKind kKind = SettingsKind::Subtractive;

  float filter_attack_ms = 5.0f;
  float filter_decay_ms = 150.0f;
  float filter_sustain = 0.7f;
  float filter_release_ms = 250.0f;
  float amp_attack_ms = 5.0f;
  float amp_decay_ms = 150.0f;
  float amp_sustain = 0.7f;
  float amp_release_ms = 250.0f;
  float lfo_rate_hz = 5.0f;
  float vibrato_cents = 0.0f;
  float noise_level = 0.0f;
  float cutoff_hz = 1200.0f;
  float resonance = 0.2f;
  float filter_env_octaves = 2.5f;
  float key_tracking = 0.5f;
  float velocity_to_cutoff = 0.4f;
  float gain = 1.0f;
  float osc1_detune_cents = 0.0f;
  float osc1_level = 1.0f;
  float osc1_pulse_width = 0.5f;
  std::int8_t osc1_octave = 0;
  std::uint8_t osc1_shape = 1;  // OscillatorShape: saw
  float osc2_detune_cents = 0.0f;
  float osc2_level = 1.0f;
  float osc2_pulse_width = 0.5f;
  std::int8_t osc2_octave = 0;
  std::uint8_t osc2_shape = 1;
};
static_assert(std::is_trivially_copyable_v<SubtractiveSettings>);

namespace synth_model {

// Non-finite → default, then clamped; octaves to −3..3; the cutoff's upper
// bound is 0.45 × rate. A shape byte outside 0..3 becomes the saw, so that
// it can never select past the oscillator's shapes.
SubtractiveSettings clamp_settings_for_rate(const SubtractiveSettings& settings, float rate) noexcept;

}  // namespace synth_model

}  // namespace corvina::synth
