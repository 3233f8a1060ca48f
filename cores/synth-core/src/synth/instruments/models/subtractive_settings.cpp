/*
 * Builds a settings record whose numeric fields all lie in fixed ranges, whatever the input holds.
 * The rate is made finite first, because the cutoff's ceiling is derived from it; each float then
 * passes through its own fallback, floor and ceiling, and the octave and shape bytes through two
 * small helpers. Nothing is kept between calls, and the input record is left as it was.
 */
#include "synth/instruments/models/subtractive_settings.hpp"

#include <cmath>

#include "sync/float_rules.hpp"
#include "synth/instruments/models/bandlimited_oscillator.hpp"

namespace corvina::synth::synth_model {

namespace {
std::int8_t clamp_octave(std::int8_t octave) noexcept { return octave < -3 ? -3 : (octave > 3 ? 3 : octave); }
std::uint8_t known_shape(std::uint8_t shape) noexcept {
  return shape <= static_cast<std::uint8_t>(OscillatorShape::Triangle) ? shape
                                                                       : static_cast<std::uint8_t>(OscillatorShape::Saw);
}
}  // namespace

SubtractiveSettings clamp_settings_for_rate(const SubtractiveSettings& in, float rate) noexcept {
  using sync::finite_or_clamp;
  if (!std::isfinite(rate)) rate = 48000.0f;
  // Every field is overwritten below, so a field added to the record but not here would silently
  // lose the caller's value. The fallbacks repeat the defaults in SubtractiveSettings, and the two
  // must change together.
  SubtractiveSettings out;
  out.filter_attack_ms = finite_or_clamp(in.filter_attack_ms, 5.0f, 0.5f, 20000.0f);
  out.filter_decay_ms = finite_or_clamp(in.filter_decay_ms, 150.0f, 1.0f, 20000.0f);
  out.filter_sustain = finite_or_clamp(in.filter_sustain, 0.7f, 0.0f, 1.0f);
  out.filter_release_ms = finite_or_clamp(in.filter_release_ms, 250.0f, 2.0f, 30000.0f);
  out.amp_attack_ms = finite_or_clamp(in.amp_attack_ms, 5.0f, 0.5f, 20000.0f);
  out.amp_decay_ms = finite_or_clamp(in.amp_decay_ms, 150.0f, 1.0f, 20000.0f);
  out.amp_sustain = finite_or_clamp(in.amp_sustain, 0.7f, 0.0f, 1.0f);
  out.amp_release_ms = finite_or_clamp(in.amp_release_ms, 250.0f, 2.0f, 30000.0f);
  out.lfo_rate_hz = finite_or_clamp(in.lfo_rate_hz, 5.0f, 0.0f, 12.0f);
  out.vibrato_cents = finite_or_clamp(in.vibrato_cents, 0.0f, 0.0f, 100.0f);
  out.noise_level = finite_or_clamp(in.noise_level, 0.0f, 0.0f, 1.0f);
  // At 48000 the ceiling is 21600 Hz. A rate of 40 would give 18 Hz, below the floor, so the
  // ceiling is raised to 20 and the range never turns upside down.
  out.cutoff_hz = finite_or_clamp(in.cutoff_hz, 1200.0f, 20.0f, sync::max_num(0.45f * rate, 20.0f));
  out.resonance = finite_or_clamp(in.resonance, 0.2f, 0.0f, 1.0f);
  out.filter_env_octaves = finite_or_clamp(in.filter_env_octaves, 2.5f, -6.0f, 6.0f);
  out.key_tracking = finite_or_clamp(in.key_tracking, 0.5f, 0.0f, 1.0f);
  out.velocity_to_cutoff = finite_or_clamp(in.velocity_to_cutoff, 0.4f, 0.0f, 1.0f);
  out.gain = finite_or_clamp(in.gain, 1.0f, 0.0f, 4.0f);
  out.osc1_detune_cents = finite_or_clamp(in.osc1_detune_cents, 0.0f, -100.0f, 100.0f);
  out.osc1_level = finite_or_clamp(in.osc1_level, 1.0f, 0.0f, 1.0f);
  out.osc1_pulse_width = finite_or_clamp(in.osc1_pulse_width, 0.5f, 0.05f, 0.95f);
  out.osc1_octave = clamp_octave(in.osc1_octave);
  out.osc1_shape = known_shape(in.osc1_shape);
  out.osc2_detune_cents = finite_or_clamp(in.osc2_detune_cents, 0.0f, -100.0f, 100.0f);
  out.osc2_level = finite_or_clamp(in.osc2_level, 1.0f, 0.0f, 1.0f);
  out.osc2_pulse_width = finite_or_clamp(in.osc2_pulse_width, 0.5f, 0.05f, 0.95f);
  out.osc2_octave = clamp_octave(in.osc2_octave);
  out.osc2_shape = known_shape(in.osc2_shape);
  return out;
}

}  // namespace corvina::synth::synth_model
