#pragma once
// The wavetable node: a bank read at a frame position, point-sampled along
// its phase ("legacy_point"), or the band-limited "moment20" law, which
// integrates the bound mixture geometry along each sample's trajectory and
// renders only on the checked path (MomentSource::render_checked).
// Inputs: 0 base Hz, 1 semitones, 2 Hz offset, 3 modulator, 4 frame-position
// offset. Controls: 0 ratio, 1 transpose, 2 fine tune, 3 level, 4 frame
// position, 5 note start phase, 6 restart phase on note, 7 phase modulation
// index. One output.
#include <cstdint>
#include <memory>
#include <span>

#include "dsp/memory/shared.hpp"
#include "synth/modular/nodes/checked_resources.hpp"
#include "synth/phase_reconstruction/source/moment_source.hpp"
#include "synth/precision.hpp"
#include "synth/tuning.hpp"
#include "synth/wavetable/bank.hpp"

namespace corvina::synth {

using WavetableBankHandle = dsp::SharedHandle<WavetableBank>;
using MomentBankHandle = dsp::SharedHandle<RateBoundGeometry>;

// The compiled moment bank of a template slot: the geometry bound to the
// node rate × 32, or (empty handle) the setup error code its binding gave.
struct CompiledMomentBank {
  MomentBankHandle geometry;
  std::uint8_t failure = 0;
};

// What a "moment20" node is built from; each item must be present.
struct MomentPreparedItems {
  const KernelTablesHandle* kernels = nullptr;       // the source reconstruction
  const PrefilterKernelHandle* prefilter = nullptr;  // the moment prefilter
  const CompiledMomentBank* bank = nullptr;
};

// The separately allocated state of a "moment20" node: the source, its
// bank, its tuning cache and the integrator's limits, built once.
struct MomentWavetableState {
  MomentSourceState source;
  MomentBankHandle bank;  // empty when the bank's preparation failed
  std::uint8_t bank_failure = 0;
  TuningCache32 cache;
  PhaseMixtureBudget budget;  // the six limits and the AVX2 flag
};

class WavetableNode {
 public:
  WavetableNode() = default;
  // Control thread; clones the bank handle (fatal when the bank is absent).
  // Moment20 builds its state from `moment` instead (fatal when an item is
  // missing) and needs no bank.
  static WavetableNode make(PhaseSourceLaw law, const WavetableBankHandle* bank, float rate, float start_phase,
                            const MomentPreparedItems& moment = {});
  // Control thread; a twin with its own moment state (allocates).
  WavetableNode(const WavetableNode& other);
  WavetableNode& operator=(const WavetableNode& other);
  WavetableNode(WavetableNode&&) noexcept = default;
  WavetableNode& operator=(WavetableNode&&) noexcept = default;

  // Audio thread; no alloc, no lock. Output 0 before sanitising; legacy
  // point only (a Moment20 state here is fatal).
  float render_sample(std::span<const float> inputs, std::span<const float> controls) noexcept;
  // Voice reset, or a note start with restart on: the phase goes to the
  // note start phase; a Moment20 state (non-finite counts as 0) also clears
  // its histories, rings and decimators. Audio thread; no alloc.
  void set_start_phase(double start) noexcept;
  // Checkpoint copy between twins, which read the same bank and tables.
  // Audio thread; no alloc, no lock.
  void copy_from(const WavetableNode& source) noexcept;

  PhaseSourceLaw law() const noexcept { return moment_ ? PhaseSourceLaw::Moment20 : PhaseSourceLaw::LegacyPoint; }
  double phase() const noexcept;
  const WavetableBank* bank() const noexcept { return bank_.get(); }
  const MomentWavetableState* moment() const noexcept { return moment_.get(); }
  MomentWavetableState* moment() noexcept { return moment_.get(); }

 private:
  WavetableBankHandle bank_;
  double phase_ = 0.0;
  TuningCache32 cache_;
  float rate_ = 48000.0f;
  std::unique_ptr<MomentWavetableState> moment_;
};

// The outcome of one checked "moment20" sample: kMomentRendered with the
// value, or a failure code: 0..14 the proposal's or the preconditions'
// (MomentSampleFailure, recorded in the resources), 15 the stored bank
// preparation failure (its reason byte recorded), 16 a value that is not
// finite in binary32 (the state was committed).
inline constexpr std::uint8_t kMomentPreparationFailed = 15;
inline constexpr std::uint8_t kMomentNonFinite = 16;
inline constexpr std::uint8_t kMomentRendered = 20;

struct MomentOutcome {
  std::uint8_t code = kMomentRendered;
  float value = 0.0f;
};

namespace MomentSource {
// One checked sample of a "moment20" node: the sample's work is added to
// `resources.work` in every outcome; only a successful proposal is
// committed. Audio thread; no alloc, no lock.
MomentOutcome render_checked(WavetableNode& node, std::span<const float> inputs, std::span<const float> controls,
                             CheckedResources& resources) noexcept;
}  // namespace MomentSource

}  // namespace corvina::synth
