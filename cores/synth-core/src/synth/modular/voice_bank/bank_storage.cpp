/*
 * Adds up what a voice bank costs in bytes and allocations; a sum past 64 bits comes back as zero
 * bytes with the overflow flag set.
 */
#include "synth/modular/voice_bank/bank_storage.hpp"

namespace corvina::synth {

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
