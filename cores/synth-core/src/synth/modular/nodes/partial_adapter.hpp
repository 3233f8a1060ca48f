#pragma once
// The additive and spectral morph nodes' per-voice partials: each a phase
// and a contour envelope, with the fundamental's tuning cache and, from four
// partials on, one envelope cache the partials share (equal controls are
// sanitised once and equal stages cost one expm1 pair). Partials at or above
// 0.45 of the rate are silent but keep their phase and envelope running.
// Construction on the control thread (allocates the partials and the
// cache); the rest: audio thread; no alloc, no lock.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/memory/shared.hpp"
#include "synth/envelope/contour_envelope.hpp"
#include "synth/tuning.hpp"

namespace corvina::synth {

struct PartialState {
  double phase = 0.0;  // in [0, 1)
  ContourEnvelope envelope{};
};

class PartialAdapter {
 public:
  static constexpr std::size_t kPartialParameters = 14;

  // `block` holds 14 parameters per partial (fatal "compiled partial
  // controls match storage layout" when short).
  static PartialAdapter make(std::size_t partial_count, bool shared_cache, std::span<const float> block,
                             float sample_rate);
  // Each partial's envelope gates on, from its own controls.
  void start_note(std::span<const float> block) noexcept;
  // Phases and envelopes zeroed (the voice reset).
  void clear() noexcept;
  // Equal partial counts and cache presence (fatal otherwise).
  static void copy_checkpoint(PartialAdapter& destination, const PartialAdapter& source) noexcept;

  // The shared step of one partial: the phase advance by `increment`, the
  // control check, the gate edge and one envelope step. Returns the phase
  // before the step.
  double step_partial(std::size_t i, double increment, std::span<const float> partial, bool controls_changed,
                      bool gate) noexcept;

  std::span<PartialState> partials() noexcept { return partials_; }
  std::span<const PartialState> partials() const noexcept { return partials_; }
  bool shares_cache() const noexcept { return shared_ != nullptr; }
  TuningCache32 frequency_cache{};

 private:
  StageCoefficientCache* cache() noexcept { return shared_ ? &shared_->cache : nullptr; }
  void apply(ContourEnvelope& envelope, std::span<const float> controls) noexcept;

  std::vector<PartialState> partials_;
  std::unique_ptr<PartialEnvelopes> shared_;
};

namespace partial_adapter {
// The additive node's sample: at least 7 parameters and 5 inputs (fatal).
float render(PartialAdapter& adapter, std::span<const float> inputs, std::span<const float> parameters,
             bool controls_changed, float sample_rate) noexcept;
// 1 up to 0.4 of the rate, 0 from 0.45, a smoothstep between (|x| the
// partial's increment in cycles per sample).
double alias_fade(double increment) noexcept;
// The envelope's factor: level × e + (1 − e), 1 for e = 0.
double envelope_factor(const ContourEnvelope& envelope, float amount) noexcept;
}  // namespace partial_adapter

// One partial of one frame of a prepared spectral bank.
struct SpectralEntry {
  double a = 0.0;  // cartesian coefficients
  double b = 0.0;
  float ratio = 1.0f;
  float magnitude = 0.0f;
  float phase = 0.0f;  // cycles
};
struct SpectralBank {
  std::vector<std::vector<SpectralEntry>> frames;
};
using SpectralBankHandle = dsp::SharedHandle<SpectralBank>;

enum class SpectralRepresentation : std::uint8_t { Polar = 0, Cartesian = 1 };

struct SpectralMorphNode {
  std::uint32_t phase_pending = 1;  // phases set from `start_phase` on the next render
  float start_phase = 0.0f;
  PartialAdapter adapter;
  SpectralBankHandle bank;
  SpectralRepresentation representation = SpectralRepresentation::Polar;

  // Fatal "prepared spectral bank" without a bank; at least 11 parameters.
  static SpectralMorphNode make(const SpectralBankHandle* bank, SpectralRepresentation representation,
                                std::size_t partial_count, std::span<const float> parameters, float sample_rate);
  // Keeps the destination's bank, which must be the same one (fatal).
  static void copy_checkpoint(SpectralMorphNode& destination, const SpectralMorphNode& source) noexcept;
};

namespace spectral_adapter {
// The spectral morph node's sample: at least 6 inputs and 11 parameters (fatal).
float render(SpectralMorphNode& node, std::span<const float> inputs, std::span<const float> parameters,
             bool controls_changed, float sample_rate) noexcept;
}  // namespace spectral_adapter

}  // namespace corvina::synth
