#pragma once
// The binary32 voice's pitch pieces: the note law (MIDI note number to Hz,
// cached by the note's bits), the reference law (a reference frequency
// transposed by semitones, cached by both bit patterns), the velocity
// factor, and the pitch a note start records. Audio thread; no alloc, no lock.
#include <bit>
#include <cstdint>

namespace corvina::synth {

struct NoteLawCache {
  std::uint32_t pitch_bits = 0xffffffffu;  // no note cached
  float frequency = 0.0f;
};
struct ReferenceLawCache {
  std::uint64_t reference_bits = ~std::uint64_t{0};
  std::uint64_t semitones_bits = ~std::uint64_t{0};
  float frequency = 0.0f;
};

namespace voice_pitch {
// 440 × 2^((clamp(n, −150, 150) − 69) / 12) in binary32; a non-finite n is 69.
float note_law_uncached(NoteLawCache& cache, float note) noexcept;
inline float note_law(NoteLawCache& cache, float note) noexcept {
  if (std::bit_cast<std::uint32_t>(note) == cache.pitch_bits) return cache.frequency;
  return note_law_uncached(cache, note);
}
// clamp(r × 2^(s/12), 1e-6, 1e6) in binary64, narrowed; a non-finite s
// transposes by nothing.
float reference_law(ReferenceLawCache& cache, double reference, double semitones) noexcept;
// sensitivity × (v² − 1) + 1, v the velocity clamped to 0..1 (NaN 0).
float velocity_factor(float sensitivity, float velocity) noexcept;

struct NoteStartPitch {
  std::uint8_t key;        // min(key byte, 127)
  float note_pitch;        // key + bend / 100
  double bend_semitones;   // bend / 100
};
// The bend in cents is clamped to ±9600 (non-finite 0).
NoteStartPitch note_start(std::uint8_t key_byte, float bend_cents) noexcept;
}  // namespace voice_pitch

}  // namespace corvina::synth
