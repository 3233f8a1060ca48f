#pragma once
// The fm_operator node: a phase-modulated sine, point-sampled ("legacy_point")
// or band-limited through the reconstructed phase source ("reconstructed20").
// Inputs: 0 base Hz, 1 semitones, 2 Hz offset, 3 modulator.
// Controls: 0 ratio, 1 transpose, 2 fine tune, 3 level, 4 phase modulation
// index, 5 note start phase, 6 restart phase on note.
#include <memory>
#include <span>

#include "synth/modular/nodes/tuning.hpp"
#include "synth/modular/patch/precision.hpp"
#include "synth/phase_reconstruction/source/reconstructed_oscillator.hpp"

namespace corvina::synth {

class FmOperatorNode {
 public:
  // Control thread; the reconstructed law allocates its source and needs the
  // prepared kernel tables (fatal without them). Moment20 is fatal here.
  static FmOperatorNode make(PhaseSourceLaw law, const KernelTablesHandle* plan, float rate, float start_phase);
  FmOperatorNode(const FmOperatorNode& other);
  FmOperatorNode& operator=(const FmOperatorNode& other);
  FmOperatorNode(FmOperatorNode&&) noexcept = default;
  FmOperatorNode& operator=(FmOperatorNode&&) noexcept = default;

  // Audio thread; no alloc, no lock. Output 0 before sanitising.
  float render_sample(std::span<const float> inputs, std::span<const float> controls) noexcept;
  // Voice reset, or a note start with restart on: the phase goes to the note
  // start phase (non-finite counts as 0) and a reconstructed source clears its
  // history and rings. Audio thread; no alloc.
  void set_start_phase(double start) noexcept;
  // Checkpoint copy; the laws must match. Audio thread; no alloc.
  void copy_from(const FmOperatorNode& source) noexcept;

  PhaseSourceLaw law() const noexcept { return law_; }
  double phase() const noexcept;
  const ReconstructedOscillator* reconstructed() const noexcept {
    return reconstructed_ ? &reconstructed_->source : nullptr;
  }

 private:
  struct Reconstructed {
    ReconstructedOscillator source;
    TuningCache32 cache;
  };
  FmOperatorNode(PhaseSourceLaw law, float rate) noexcept : law_(law), rate_(rate) {}

  PhaseSourceLaw law_;
  float rate_;
  double phase_ = 0.0;  // legacy point only
  TuningCache32 cache_;
  std::unique_ptr<Reconstructed> reconstructed_;
};

}  // namespace corvina::synth
