#pragma once
// The FM phase source of the "reconstructed20" law: per output sample it
// follows the phase trajectory through 32 sub-sample positions (20 points of
// control history, Lagrange-interpolated), takes the table sine there and
// decimates the 32 values back to one sample. The output runs 9 to 10
// samples behind the controls plus the decimator's delay.
// Built on the control side (allocates the decimator state); rendered on the
// audio thread without allocation.
#include <array>
#include <memory>

#include "synth/phase_reconstruction/decimator/point_decimator.hpp"
#include "synth/phase_reconstruction/interpolation/subsample.hpp"
#include "synth/phase_reconstruction/kernels/kernels.hpp"
#include "synth/phase_reconstruction/prefilter/prefilter_kernel.hpp"
#include "synth/phase_reconstruction/sine/sine_kernel.hpp"
#include "synth/phase_reconstruction/trajectory/cardinal_trajectory.hpp"
#include "synth/unit_wrap.hpp"

namespace corvina::synth {

struct PhaseHistoryEntry {
  double phase_modulation = 0.0;  // radians, within ±6.4e7
  double amplitude = 0.0;         // 0..4
  double table_position = 0.0;    // 0..1
  double frequency_hz = 0.0;      // within ±0.45 × rate
  double start_phase = 0.0;       // turns, [0, 1): the phase at the start of that sample
  double increment = 0.0;         // turns per sample
};

struct FmSampleControls {
  double frequency_hz = 0.0;
  double phase_modulation = 0.0;
  double amplitude = 1.0;
  double table_position = 0.0;
};

struct MomentSampleControls {
  double phase_modulation = 0.0;
  float frequency_hz = 0.0f;
  float amplitude = 1.0f;
  float table_position = 0.0f;
};

// The phase, the 20-entry control history and the primed flag: the part of
// the source one sample advances.
struct PhaseHistoryBlock {
  double phase = 0.0;
  std::array<PhaseHistoryEntry, kTrajectoryPoints> history{};
  bool primed = false;
};

struct MomentSourceState;

class ReconstructedOscillator {
 public:
  // Control thread; allocates the zeroed decimator state. A non-finite rate
  // becomes 48000, others are clamped to 8000..1536000; a non-finite phase
  // becomes 0.
  static ReconstructedOscillator make(const KernelTablesHandle& kernels, float rate, double initial_phase);
  // Control thread: a twin with its own decimator state; allocates.
  ReconstructedOscillator(const ReconstructedOscillator& other);
  ReconstructedOscillator& operator=(const ReconstructedOscillator& other);
  ReconstructedOscillator(ReconstructedOscillator&&) noexcept = default;
  ReconstructedOscillator& operator=(ReconstructedOscillator&&) noexcept = default;

  // Audio thread; no alloc, no lock; never fails.
  double render_sample(const FmSampleControls& controls) noexcept;
  // The binary32 control form; the caller narrows the result.
  double render_sample32(const MomentSampleControls& controls) noexcept;
  // out[t] = render_sample32(controls[t]) for t < count, step for step: the
  // history read as one run, the decimator over batches where its form has
  // them. Audio thread; no alloc, no lock.
  void render_span32(const MomentSampleControls* controls, std::size_t count, double* out) noexcept;

  // The moment source's state around this oscillator. Control thread; allocates.
  static MomentSourceState with_tables(const KernelTablesHandle& kernels, const PrefilterKernelHandle& prefilter,
                                       bool alignment, float rate, double initial_phase);

  // Sanitises the binary32 controls, advances the phase and pushes the
  // history of `block`; returns the current increment. Audio thread; no alloc.
  static double advance32(PhaseHistoryBlock& block, float rate, const MomentSampleControls& controls) noexcept;
  // The moment form: unwrapped phases anchored at entry 9.
  static PhaseTrajectory moment_trajectory(const PhaseHistoryBlock& block, double increment) noexcept;
  PhaseHistoryBlock history_block() const noexcept { return {phase_, history_, primed_}; }
  void commit_history(const PhaseHistoryBlock& block) noexcept {
    phase_ = block.phase;
    history_ = block.history;
    primed_ = block.primed;
  }

  // Note start / voice reset: the phase restarts there and the history and
  // decimator rings are cleared. Audio thread; no alloc.
  void restart(double phase) noexcept;
  // Checkpoint copy into this source's own storage; both must share the
  // kernel record. Audio thread; no alloc.
  void copy_state_from(const ReconstructedOscillator& source) noexcept;

  double phase() const noexcept { return phase_; }
  float rate() const noexcept { return rate_; }
  bool primed() const noexcept { return primed_; }
  const std::array<PhaseHistoryEntry, kTrajectoryPoints>& history() const noexcept { return history_; }
  const PointDecimator& decimator() const noexcept { return *decimator_; }
  // `state` is the decimator's copy after one push.
  void commit_decimator(const PointDecimator& state) noexcept { PointDecimator::commit_push(*decimator_, state); }
  const ReconstructionKernels& kernels() const noexcept { return *kernels_.get(); }

 private:
  ReconstructedOscillator(KernelTablesHandle kernels, KernelTablesHandle decimator_kernels, float rate, double phase);
  static void push(PhaseHistoryBlock& block, double frequency, double increment, double phase_modulation,
                   double amplitude, double table_position) noexcept;
  // The phase advance and this sample's sanitised entry. Inlined: the
  // span's advance loop would otherwise pass the entry through memory.
  [[gnu::always_inline]] static inline PhaseHistoryEntry advance(double& phase, double frequency, double increment,
                                                                 double phase_modulation, double amplitude,
                                                                 double table_position) noexcept;
  // The entry pushed, or the history primed from it.
  static void store(std::array<PhaseHistoryEntry, kTrajectoryPoints>& history, bool& primed,
                    const PhaseHistoryEntry& entry) noexcept;
  // Advances the phase, pushes the history and renders from it.
  double render_from(double frequency, double increment, double phase_modulation, double amplitude,
                     double table_position) noexcept;
  // The same up to the decimator: this sample's 32 sub-samples.
  // Inlined: the per-sample path would otherwise pay a call and a spill of
  // the block for the split.
  [[gnu::always_inline]] inline void sub_samples(double frequency, double increment, double phase_modulation,
                                                 double amplitude, double table_position,
                                                 sine_kernel::Block32& values) noexcept;
  // The sub-samples from the trajectory's points (unwrapped here unless
  // uniform) and their steps.
  [[gnu::always_inline]] inline void from_points(PointChannels& points, const double* steps, bool uniform,
                                                 double increment, sine_kernel::Block32& values) const noexcept;
  // The sub-samples of n <= kSpanBatch consecutive samples of a primed
  // source, advancing it as n render_sample32 calls would.
  static constexpr std::size_t kSpanBatch = 32;
  void primed_sub_samples(const MomentSampleControls* controls, std::size_t n, sine_kernel::Block32* values) noexcept;

  KernelTablesHandle kernels_;
  KernelTablesHandle decimator_kernels_;
  std::unique_ptr<PointDecimator> decimator_;
  double phase_ = 0.0;
  std::array<PhaseHistoryEntry, kTrajectoryPoints> history_{};
  bool primed_ = false;
  float rate_ = 48000.0f;
};

}  // namespace corvina::synth
