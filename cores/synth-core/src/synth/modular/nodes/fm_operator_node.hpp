#pragma once
// The fm_operator node: a phase-modulated sine, point-sampled ("legacy_point")
// or band-limited through the reconstructed phase source ("reconstructed20").
// Inputs: 0 base Hz, 1 semitones, 2 Hz offset, 3 modulator.
// Controls: 0 ratio, 1 transpose, 2 fine tune, 3 level, 4 phase modulation
// index, 5 note start phase, 6 restart phase on note.
#include <memory>
#include <span>

#include "synth/modular/nodes/node_span.hpp"
#include "synth/phase_reconstruction/source/reconstructed_oscillator.hpp"
#include "synth/precision.hpp"
#include "synth/tuning.hpp"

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
  // render_sample over a span, step for step the same bits, into output 0.
  // Audio thread; no alloc, no lock.
  void render_span(const NodeSpan& span) noexcept;
  // Voice reset, or a note start with restart on: the phase goes to the note
  // start phase (non-finite counts as 0) and a reconstructed source clears its
  // history and rings. Audio thread; no alloc.
  void set_start_phase(double start) noexcept;
  // Checkpoint copy; the laws must match. Audio thread; no alloc.
  void copy_from(const FmOperatorNode& source) noexcept;

  PhaseSourceLaw law() const noexcept { return law_; }
  // The reconstructed law's separately allocated record (storage planning).
  static constexpr std::size_t reconstructed_record_bytes() noexcept { return sizeof(Reconstructed); }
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

// The native binary64 FM source (binary64 graphs): the same two laws with the
// binary64 tuning law; the level is applied here.
class Fm64Node {
 public:
  // Control thread; as FmOperatorNode::make, with a binary64 start phase
  // (non-finite counts as 0). Moment20 is fatal.
  static Fm64Node make(PhaseSourceLaw law, const KernelTablesHandle* plan, float rate, double start_phase);
  Fm64Node(const Fm64Node& other);
  Fm64Node& operator=(const Fm64Node& other);
  Fm64Node(Fm64Node&&) noexcept = default;
  Fm64Node& operator=(Fm64Node&&) noexcept = default;

  // Audio thread; no alloc, no lock. Binary64 signals with binary64 or
  // binary32 (widened) parameters.
  double render_sample(std::span<const double> inputs, std::span<const double> parameters) noexcept;
  double render_sample(std::span<const double> inputs, std::span<const float> parameters) noexcept;
  void set_start_phase(double start) noexcept;
  // Checkpoint copy; the laws must match. Audio thread; no alloc.
  void copy_state(const Fm64Node& source) noexcept;

  PhaseSourceLaw law() const noexcept { return reconstructed_ ? PhaseSourceLaw::Reconstructed20 : PhaseSourceLaw::LegacyPoint; }
  double phase() const noexcept { return reconstructed_ ? reconstructed_->phase() : phase_; }
  float rate() const noexcept { return rate_; }

 private:
  explicit Fm64Node(float rate) noexcept : rate_(rate) {}
  template <class P>
  double render(std::span<const double> inputs, std::span<const P> parameters) noexcept;

  double phase_ = 0.0;  // legacy point only
  std::unique_ptr<ReconstructedOscillator> reconstructed_;
  TuningCache64 cache_;
  float rate_;
};

}  // namespace corvina::synth
