#pragma once
// The wavetable node: a bank read at a frame position, point-sampled along
// its phase ("legacy_point"). The band-limited "moment20" law renders only
// on the checked path and is not part of this build: building it is fatal.
// Inputs: 0 base Hz, 1 semitones, 2 Hz offset, 3 modulator, 4 frame-position
// offset. Controls: 0 ratio, 1 transpose, 2 fine tune, 3 level, 4 frame
// position, 5 note start phase, 6 restart phase on note, 7 phase modulation
// index. One output.
#include <span>

#include "dsp/memory/shared.hpp"
#include "synth/modular/nodes/tuning.hpp"
#include "synth/modular/patch/precision.hpp"
#include "synth/wavetable/bank.hpp"

namespace corvina::synth {

using WavetableBankHandle = dsp::SharedHandle<WavetableBank>;

class WavetableNode {
 public:
  WavetableNode() = default;
  // Control thread; clones the bank handle (fatal when the bank is absent).
  static WavetableNode make(PhaseSourceLaw law, const WavetableBankHandle* bank, float rate, float start_phase);

  // Audio thread; no alloc, no lock. Output 0 before sanitising.
  float render_sample(std::span<const float> inputs, std::span<const float> controls) noexcept;
  // Voice reset, or a note start with restart on. Audio thread; no alloc.
  void set_start_phase(double start) noexcept { phase_ = point_phase::start(start); }
  // Checkpoint copy between twins, which read the same bank. Audio thread;
  // no alloc, no lock.
  void copy_from(const WavetableNode& source) noexcept;

  PhaseSourceLaw law() const noexcept { return PhaseSourceLaw::LegacyPoint; }
  double phase() const noexcept { return phase_; }
  const WavetableBank* bank() const noexcept { return bank_.get(); }

 private:
  WavetableBankHandle bank_;
  double phase_ = 0.0;
  TuningCache32 cache_;
  float rate_ = 48000.0f;
};

}  // namespace corvina::synth
