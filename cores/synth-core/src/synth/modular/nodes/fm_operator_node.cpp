#include "synth/modular/nodes/fm_operator_node.hpp"

#include <cmath>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {

double start_of(double start) noexcept { return std::isfinite(start) ? wrap_unit(start) : 0.0; }

// The point-sampled phase step from the old phase.
double step_phase(double old, double increment) noexcept {
  const double p = old + increment;
  if (p >= 0.0 && p < 1.0) return p;
  if (p >= 1.0 && p < 2.0) return p - 1.0;
  if (p > -1.0 && p < 0.0) return p + 1.0;
  return wrap_unit(p);
}

float clamped_frequency(TuningCache32& cache, std::span<const float> inputs, std::span<const float> controls,
                        float rate) noexcept {
  const float limit = 0.45f * rate;
  const float f = tuning_law::frequency_hz(cache, inputs, controls);
  const float raised = f < -limit ? -limit : f;
  return raised > limit ? limit : raised;
}

}  // namespace

FmOperatorNode FmOperatorNode::make(PhaseSourceLaw law, const KernelTablesHandle* plan, float rate,
                                    float start_phase) {
  sync::ensure(law != PhaseSourceLaw::Moment20, "compiler restricts Moment20 to wavetables");
  FmOperatorNode node(law, rate);
  if (law == PhaseSourceLaw::LegacyPoint) {
    node.phase_ = start_of(start_phase);
    return node;
  }
  sync::ensure(plan != nullptr && plan->get() != nullptr, "prepared reconstructed phase source plan");
  node.reconstructed_ = std::make_unique<Reconstructed>(
      Reconstructed{ReconstructedOscillator::make(*plan, rate, static_cast<double>(start_phase)), {}});
  return node;
}

FmOperatorNode::FmOperatorNode(const FmOperatorNode& other)
    : law_(other.law_), rate_(other.rate_), phase_(other.phase_), cache_(other.cache_) {
  if (other.reconstructed_) reconstructed_ = std::make_unique<Reconstructed>(*other.reconstructed_);
}

FmOperatorNode& FmOperatorNode::operator=(const FmOperatorNode& other) {
  if (this != &other) *this = FmOperatorNode(other);
  return *this;
}

double FmOperatorNode::phase() const noexcept { return reconstructed_ ? reconstructed_->source.phase() : phase_; }

float FmOperatorNode::render_sample(std::span<const float> inputs, std::span<const float> controls) noexcept {
  sync::ensure(inputs.size() >= 4 && controls.size() >= 7,
               "internal error: entered unreachable code: fm operator port index");
  const double modulation = static_cast<double>(controls[4]) * static_cast<double>(inputs[3]);
  if (reconstructed_) {
    const float f = clamped_frequency(reconstructed_->cache, inputs, controls, rate_);
    return static_cast<float>(reconstructed_->source.render_sample32({modulation, f, controls[3], 0.0f}));
  }
  const float f = clamped_frequency(cache_, inputs, controls, rate_);
  const double old = phase_;
  phase_ = step_phase(old, static_cast<double>(f) / static_cast<double>(rate_));
  return static_cast<float>(std::sin(modulation + old * 6.283185307179586)) * controls[3];
}

void FmOperatorNode::set_start_phase(double start) noexcept {
  if (reconstructed_)
    reconstructed_->source.restart(start);
  else
    phase_ = start_of(start);
}

void FmOperatorNode::copy_from(const FmOperatorNode& source) noexcept {
  sync::ensure(law_ == source.law_, "internal error: entered unreachable code: checkpoint construction source law");
  if (reconstructed_) {
    reconstructed_->source.copy_state_from(source.reconstructed_->source);
    reconstructed_->cache = source.reconstructed_->cache;
  } else {
    phase_ = source.phase_;
    cache_ = source.cache_;
  }
}

}  // namespace corvina::synth
