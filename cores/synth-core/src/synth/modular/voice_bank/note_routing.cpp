/*
 * Decides whether a note-on may reach the voice bank, from its velocity byte and the weight of its
 * key, and sizes the bank's storage with checked sums.
 */
#include "synth/modular/voice_bank/note_routing.hpp"

#include <cmath>

namespace corvina::synth {

std::uint8_t note_routing::velocity_byte(float velocity) noexcept {
  const float v = std::isfinite(velocity) ? (velocity < 0.0f ? 0.0f : (velocity > 1.0f ? 1.0f : velocity)) : 0.0f;
  return static_cast<std::uint8_t>(std::round(v * 127.0f));
}

bool note_routing::admits_note_on(float velocity, std::uint8_t key, std::span<const float, 128> key_weights) noexcept {
  // The byte decides, not the float: velocity 0.003 gives 0.381, rounds to 0 and passes even on a
  // key of weight 0.
  if (velocity_byte(velocity) == 0) return true;
  return key_weights[key < 127 ? key : 127] > 0.0f;
}

VoiceStorageSize voice_storage::size_bytes_mono(std::uint64_t record_bytes) noexcept { return {record_bytes, 1, false}; }

VoiceStorageSize voice_storage::size_bytes_poly(std::span<const std::uint64_t, 5> components) noexcept {
  VoiceStorageSize size;
  for (const std::uint64_t c : components) {
    if (__builtin_add_overflow(size.bytes, c, &size.bytes)) return {0, 0, true};
    size.allocations += c != 0;
  }
  return size;
}

}  // namespace corvina::synth
