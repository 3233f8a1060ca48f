#include "synth/modular/nodes/wavetable_node.hpp"

#include "sync/fatal.hpp"

namespace corvina::synth {

WavetableNode WavetableNode::make(PhaseSourceLaw law, const WavetableBankHandle* bank, float rate,
                                  float start_phase) {
  sync::ensure(law != PhaseSourceLaw::Reconstructed20, "compiler restricts Reconstructed20 to FM");
  if (law == PhaseSourceLaw::Moment20)
    sync::fatal("internal error: entered unreachable code: the Moment20 wavetable source is not part of this build");
  sync::ensure(bank != nullptr && bank->get() != nullptr, "prepared wavetable bank");
  WavetableNode node;
  node.bank_ = bank->clone();
  node.phase_ = point_phase::start(start_phase);
  node.rate_ = rate;
  return node;
}

float WavetableNode::render_sample(std::span<const float> inputs, std::span<const float> controls) noexcept {
  sync::ensure(inputs.size() >= 5 && controls.size() >= 8,
               "internal error: entered unreachable code: wavetable port index");
  const WavetableBank* bank = bank_.get();
  sync::ensure(bank != nullptr, "prepared wavetable bank");
  const float f = tuning_law::clamped_frequency_hz(cache_, inputs, controls, rate_);
  const double old = phase_;
  phase_ = point_phase::step(old, static_cast<double>(f) / static_cast<double>(rate_));
  // The modulator is in radians, the read phase in periods.
  const double read = old + static_cast<double>(controls[7]) * static_cast<double>(inputs[3]) / 6.283185307179586;
  const float position = controls[4] + inputs[4];
  return WavetableBank::read_band_limited(*bank, read, position, f, rate_) * controls[3];
}

void WavetableNode::copy_from(const WavetableNode& source) noexcept {
  // Twins share their program's bank, so the handle stays; replacing it here
  // could free a bank on the audio thread.
  sync::ensure(bank_.get() == source.bank_.get(), "internal error: entered unreachable code: checkpoint wavetable bank");
  phase_ = source.phase_;
  cache_ = source.cache_;
  rate_ = source.rate_;
}

}  // namespace corvina::synth
