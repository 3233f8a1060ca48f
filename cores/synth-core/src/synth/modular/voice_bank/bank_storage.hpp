#pragma once
// The storage size of a modular instrument's voice bank (one monophonic
// voice state or a voice pool). The routing of its note events is the bank's
// own (synth/voice/voice_bank.hpp). Any thread; pure arithmetic.
#include <cstdint>
#include <span>

namespace corvina::synth {

// What a bank's storage costs: bytes and allocations, or an overflow.
struct VoiceStorageSize {
  std::uint64_t bytes = 0;
  std::uint32_t allocations = 0;
  bool overflow = false;
  friend bool operator==(const VoiceStorageSize&, const VoiceStorageSize&) = default;
};

namespace voice_storage {
// Mono: the record in one allocation.
VoiceStorageSize size_bytes_mono(std::uint64_t record_bytes) noexcept;
// Poly: the five component sizes of the pool's layout, summed with overflow
// checking; one allocation per nonzero component.
VoiceStorageSize size_bytes_poly(std::span<const std::uint64_t, 5> components) noexcept;
}  // namespace voice_storage

}  // namespace corvina::synth
