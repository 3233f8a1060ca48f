#pragma once
// How every model turns a key and a pitch offset into a frequency, and the
// velocity rule they share.
#include <cmath>
#include <cstdint>

namespace corvina::synth::pitch_law {

// key + cents / 100; non-finite cents count as 0.
inline float note_number(float key, float cents) noexcept {
  return key + (std::isfinite(cents) ? cents / 100.0f : 0.0f);
}

// 440 · 2^((note − 69) / 12); a non-finite note counts as 69 and the note is
// clamped to −150..150 (47359.285 Hz at the top).
inline float frequency(float note) noexcept {
  if (!std::isfinite(note)) note = 69.0f;
  if (note < -150.0f) note = -150.0f;
  if (note > 150.0f) note = 150.0f;
  return static_cast<float>(440.0 * std::exp2((static_cast<double>(note) - 69.0) / 12.0));
}

// Non-finite → 0, then clamped to 0..1.
inline float velocity(float v) noexcept {
  if (!std::isfinite(v) || v < 0.0f) return 0.0f;
  return v > 1.0f ? 1.0f : v;
}

// 2^(cents / 1200) for detunes: non-finite cents count 0, below −9600 count
// −9600, above 9600 the factor is 256.
inline double detune_factor(float cents) noexcept {
  if (!std::isfinite(cents)) return 1.0;
  if (cents < -9600.0f) cents = -9600.0f;
  if (cents > 9600.0f) return 256.0;
  return std::exp2(static_cast<double>(cents) / 1200.0);
}

}  // namespace corvina::synth::pitch_law
