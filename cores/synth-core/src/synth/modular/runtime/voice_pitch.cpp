/*
 * Computes a voice's pitch and level values from notes, references, bend and velocity. The two
 * pitch laws store the bits of their arguments beside the result, so the exponential runs again
 * only when an argument's bits change. Non-finite notes, transpositions, bends and velocities are
 * replaced before they reach the arithmetic.
 */
#include "synth/modular/runtime/voice_pitch.hpp"

#include <bit>
#include <cmath>

#include "sync/float_rules.hpp"

namespace corvina::synth::voice_pitch {

float note_law_uncached(NoteLawCache& cache, float note) noexcept {
  cache.pitch_bits = std::bit_cast<std::uint32_t>(note);
  const float n = std::isfinite(note) ? (note < -150.0f ? -150.0f : (note > 150.0f ? 150.0f : note)) : 69.0f;
  cache.frequency = 440.0f * std::exp2((n - 69.0f) / 12.0f);
  return cache.frequency;
}

float reference_law(ReferenceLawCache& cache, double reference, double semitones) noexcept {
  const std::uint64_t r = std::bit_cast<std::uint64_t>(reference), s = std::bit_cast<std::uint64_t>(semitones);
  if (r == cache.reference_bits && s == cache.semitones_bits) return cache.frequency;
  cache.reference_bits = r;
  cache.semitones_bits = s;
  const double p = std::isfinite(semitones) ? std::exp2(semitones / 12.0) : 1.0;
  const double f = reference * p;
  cache.frequency = static_cast<float>(std::isnan(f) ? 1e-6 : std::fmin(1e6, std::fmax(1e-6, f)));
  return cache.frequency;
}

float velocity_factor(float sensitivity, float velocity) noexcept {
  const float v = sync::finite_or_clamp(velocity, 0.0f, 0.0f, 1.0f);
  // Sensitivity 0.5 and velocity 0.5 give 0.5 × (0.25 − 1) + 1 = 0.625; full velocity gives 1 at
  // any finite sensitivity.
  return sensitivity * (v * v - 1.0f) + 1.0f;
}

NoteStartPitch note_start(std::uint8_t key_byte, float bend_cents) noexcept {
  const float bend = sync::finite_or_clamp(bend_cents, 0.0f, -9600.0f, 9600.0f);
  const std::uint8_t key = key_byte < 127 ? key_byte : 127;
  // Key 60 bent by 150 cents records note pitch 61.5 and 1.5 semitones.
  return {key, bend / 100.0f + static_cast<float>(key), static_cast<double>(bend) / 100.0};
}

}  // namespace corvina::synth::voice_pitch
