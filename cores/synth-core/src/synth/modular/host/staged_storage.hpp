#pragma once
// The record that makes staged rendering possible: the staged block's output,
// per-voice captures, the checkpoint twin and the frame bookkeeping. One
// allocation, planned and paid with the instrument; the twin inside it is a
// whole second instrument over the owner's exact resources. Built on a
// control thread; the frame steps that use it run on the audio thread and
// are in instrument_staged.cpp.
#include <array>
#include <cstdint>

#include "synth/instrument/render_outcome.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/nodes/checked_resources.hpp"
#include "synth/voice/voice_pool.hpp"

namespace corvina::synth {

inline constexpr std::size_t kStagedVoices = 64;

// Status 2 is success; any other value names the failing voice's status, or
// 0 for an instrument-level failure (code 16: a channel's sum is not finite;
// 17: the work counters overflowed). A voice's failure names the voice index
// and the reporting node's id, its report and the graph step it failed in.
struct StagedFailure {
  std::array<std::uint64_t, 2> identity{};  // voice index, node id
  std::uint64_t payload = 0;                 // report in the low word, graph step above it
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
  // The checked graph steps' work area, one frame at a time.
  CheckedResources scratch{};
  // A deterministic node failure repeats at the same frame once rolled back.
  // The last voice failure is remembered until a frame succeeds or the
  // instrument is played or updated; the same failure again with nothing
  // changed silences that voice.
  struct RepeatWatch {
    bool armed = false;
    StagedFailure failure{};
    std::uint64_t changes = 0;  // the instrument's change count at that failure
  } repeat{};
  bool silence_pending = false;  // restore_twins silences the reporting voice

  explicit StagedStorage(ModularInstrument cold_twin, const ModularTransport& transport) noexcept
      : block_transport(transport), twin(std::move(cold_twin)) {}
};

}  // namespace corvina::synth
