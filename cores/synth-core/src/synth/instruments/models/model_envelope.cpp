/*
 * Turns envelope times and a sustain level into per-sample coefficients, each 1 − exp(−span /
 * samples), after clamping the settings to usable ranges.
 */
#include "synth/instruments/models/model_envelope.hpp"

#include <cmath>

#include "sync/float_rules.hpp"

namespace corvina::synth {

namespace {
constexpr float kLnThirteenThirds = 1.466337f;  // ln(13/3): 0 → 1.0 when aiming at 1.3
constexpr float kLn10001 = 9.210441f;           // ln(10001): 1.0 → 0.0001 when aiming at -0.0001
constexpr float kEpsilon = 1.1920929e-7f;       // 2^-23

// Never under one sample, so the divisions below stay finite: 5 ms at 48000 gives 240.
float samples_for(float ms, float rate) noexcept { return sync::max_num(ms * rate / 1000.0f, 1.0f); }
}  // namespace

void ModelEnvelope::configure(float new_rate, float attack, float decay, float sustain_level, float release_time) noexcept {
  rate = new_rate;
  attack_ms = sync::finite_or_clamp(attack, 5.0f, 0.5f, 20000.0f);
  decay_ms = sync::finite_or_clamp(decay, 150.0f, 1.0f, 20000.0f);
  sustain = sync::finite_or_clamp(sustain_level, 0.7f, 0.0f, 1.0f);
  release_ms = sync::finite_or_clamp(release_time, 250.0f, 2.0f, 30000.0f);
  attack_coefficient = 1.0f - std::exp(-kLnThirteenThirds / samples_for(attack_ms, rate));
  // Sustain 0 gives ln(1001), about 6.91. Sustain 1 gives ln(1) = 0, and kEpsilon keeps the span
  // positive.
  const float decay_span = sync::max_num(std::log((1.0f - sustain + 0.001f) / 0.001f), kEpsilon);
  decay_coefficient = 1.0f - std::exp(-decay_span / samples_for(decay_ms, rate));
  release_coefficient = 1.0f - std::exp(-kLn10001 / samples_for(release_ms, rate));
}

}  // namespace corvina::synth
