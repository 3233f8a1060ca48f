#pragma once
// The sync oscillator (a follower reset, reversed or pulled by a leader or
// an external trigger, 9 outputs) and the multi-wave oscillator (an audible
// oscillator synchronised to a silent clock, its four waveforms at once,
// 11 outputs). Both render one sample per call through the phase law and
// the wave law of their filter law.
// Inputs (12): 0 base Hz, 1/2 semitone and Hz offsets of the oscillator of
// controls 0..2, 3 pulse-width offset, 4/5 offsets of the oscillator of
// controls 7..9, 6 target offset, 7 pull offset, 8 external trigger, 9 its
// time within the sample, 10 phase modulation, 11 restart gate.
// Controls: 15 (catalogue order). Audio thread for render; no alloc, no lock.
#include <array>
#include <cstdint>
#include <span>

#include "synth/sync/sync_law.hpp"
#include "synth/sync/sync_shape_pair.hpp"
#include "synth/tuning.hpp"

namespace corvina::synth {

struct CubicCarries {
  std::array<double, 3> carry{};
  bool primed = false;
};

// What the two nodes share: both phases, the gates and the tuning caches.
class SyncPair {
 public:
  // The restart of a voice reset or note start: start phases, direction +1,
  // filter history cleared, gates cleared, next sample free-running.
  void restart() noexcept;
  // Note start: a restart when the restart control (6) is at least 0.5.
  void start_note(std::span<const float> controls) noexcept;

  SyncFilterLaw law() const noexcept { return law_; }
  float rate() const noexcept { return rate_; }
  std::int8_t direction() const noexcept { return direction_; }
  const PhaseRecord& leader() const noexcept { return leader_; }
  const PhaseRecord& follower() const noexcept { return follower_; }
  const SyncLawState& history() const noexcept { return history_; }
  bool free_run_pending() const noexcept { return free_run_; }

 protected:
  struct Step {
    SyncTrajectory trajectory;
    double width;
    double read_offset;
  };
  // leader_start / follower_start: the controls of the start phases.
  SyncPair(SyncFilterLaw law, float rate, float leader_start, float follower_start,
           std::span<const std::uint32_t> connected_inputs) noexcept;
  // Gates, restart, sync parameters, frequencies and the phase law. `multi`:
  // the oscillator of controls 0..2 is the follower.
  Step step(std::span<const float> inputs, std::span<const float> controls, bool multi) noexcept;
  // The wave law of the filter law for one shape; the sync node uses the
  // first carry set, the multi-wave node one per shape.
  double filtered(SyncShape shape, const Step& s, CubicCarries& carries) const noexcept;
  void keep_history(const Step& s) noexcept;
  void copy_pair(const SyncPair& source) noexcept;
  void write_common(const Step& s, std::span<float> outputs) const noexcept;  // the last seven outputs

  SyncFilterLaw law_;
  float rate_;
  PhaseRecord leader_;
  PhaseRecord follower_;
  PhaseRecord leader_start_;
  PhaseRecord follower_start_;
  std::int8_t direction_ = 1;
  TuningCache32 tuning_;
  TuningCache32 other_tuning_;
  bool external_ = false;
  bool trigger_gate_ = false;
  bool restart_gate_ = false;
  bool free_run_ = false;
  SyncLawState history_{};
  std::array<CubicCarries, 4> carries_{};
};

class SyncOscillatorNode final : public SyncPair {
 public:
  // Control thread; no alloc. controls: the node's 15 controls at build.
  static SyncOscillatorNode make(Waveform waveform, SyncFilterLaw law, std::span<const float> controls, float rate,
                                 std::span<const std::uint32_t> connected_inputs) noexcept;
  SyncOscillatorNode() noexcept : SyncOscillatorNode(make(Waveform::Saw, SyncFilterLaw::Triangle, {}, 48000.0f, {})) {}
  // Inputs 12, controls 15, outputs 9.
  void render(std::span<const float> inputs, std::span<const float> controls, std::span<float> outputs) noexcept;
  // Checkpoint copy; the filter laws must match.
  void copy_state(const SyncOscillatorNode& source) noexcept;
  Waveform waveform() const noexcept { return waveform_; }

 private:
  SyncOscillatorNode(Waveform w, SyncFilterLaw law, float rate, float a, float b,
                     std::span<const std::uint32_t> connected) noexcept
      : SyncPair(law, rate, a, b, connected), waveform_(w) {}
  Waveform waveform_;
};

class MultiWaveOscillatorNode final : public SyncPair {
 public:
  static MultiWaveOscillatorNode make(SyncFilterLaw law, std::span<const float> controls, float rate,
                                      std::span<const std::uint32_t> connected_inputs) noexcept;
  MultiWaveOscillatorNode() noexcept : MultiWaveOscillatorNode(make(SyncFilterLaw::Triangle, {}, 48000.0f, {})) {}
  // Inputs 12, controls 15, outputs 11.
  void render(std::span<const float> inputs, std::span<const float> controls, std::span<float> outputs) noexcept;
  void copy_state(const MultiWaveOscillatorNode& source) noexcept;

 private:
  MultiWaveOscillatorNode(SyncFilterLaw law, float rate, float a, float b,
                          std::span<const std::uint32_t> connected) noexcept
      : SyncPair(law, rate, a, b, connected) {}
};

}  // namespace corvina::synth
