#pragma once
// The record that makes staged rendering possible: the staged block's output,
// per-voice captures, the checkpoint twin and the frame bookkeeping. One
// allocation, planned and paid with the instrument; the twin inside it is a
// whole second instrument over the owner's exact resources. Built on a
// control thread; the frame steps that use it run on the audio thread and
// are in instrument_staged.cpp.
#include <array>
#include <cstdint>

#include "synth/engine/render_outcome.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/voice/voice_pool.hpp"

namespace corvina::synth {

inline constexpr std::size_t kStagedVoices = 64;

// Status 2 is success; any other value names the failing voice's status, or
// 0 for an instrument-level failure (code 16: a channel's sum is not finite;
// 17: the work counters overflowed).
struct StagedFailure {
  std::array<std::uint64_t, 2> identity{};
  std::uint64_t payload = 0;
  std::uint8_t code = 0;
  bool right_channel = false;
  bool from_voice = false;
};

struct StagedFrameOutcome {
  std::uint32_t status = 2;
  StagedFailure failure{};
  GraphWork work{};
};

struct StagedBlockOutcome {
  std::uint32_t status = 2;
  StagedFailure failure{};
  GraphWork work{};
  std::uint64_t frames = 0;
};

struct StagedStorage {
  std::array<float, kStagedBlockFrames> left{};
  std::array<float, kStagedBlockFrames> right{};
  std::array<std::array<float, 2>, kStagedVoices> voice_frames{};
  std::array<bool, kStagedVoices> voice_produced{};
  ModularTransport block_transport{};
  StagedBlockOutcome last_outcome{};
  ColdFrameFlags voice_saved{};
  ModularInstrument twin;
  bool restore_timing = false;
  std::uint64_t frames = 0;
  std::uint64_t count = 0;
  bool pending = false;
  std::array<float, 2> pending_frame{};
  bool silent = true;
  bool attempted = false;
  bool capture_voices = false;

  explicit StagedStorage(ModularInstrument cold_twin, const ModularTransport& transport) noexcept
      : block_transport(transport), twin(std::move(cold_twin)) {}
};

}  // namespace corvina::synth
