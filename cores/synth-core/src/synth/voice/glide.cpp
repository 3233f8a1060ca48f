/*
 * Moves a value toward a target by a linear ramp or an exponential approach, one call per sample.
 * Settings are sanitised and turned into per-step coefficients ahead of time, so a step needs only
 * simple arithmetic. The slew node wraps the shared step law with reset, jump and hold, and all
 * progress lives in the caller's GlideState.
 */
#include "synth/voice/glide.hpp"

#include <cmath>

namespace corvina::synth {

namespace {

struct Range {
  float lo, hi, rise_default, fall_default;
};
constexpr Range kLinear{0.0f, 1e9f, 24.0f, 36.0f};
// The lower bound of 0.01 ms keeps the divisor in coefficient above zero; the linear range may
// include 0 because there the setting is the numerator.
constexpr Range kExponential{0.01f, 60000.0f, 120.0f, 250.0f};

float clamp_setting(float v, float lo, float hi, float fallback) noexcept {
  if (!std::isfinite(v)) return fallback;
  return v < lo ? lo : (v > hi ? hi : v);
}

double coefficient(GlideKind kind, float setting, double rate) noexcept {
  if (kind == GlideKind::Linear) return static_cast<double>(setting) / rate;
  // This is 1 − e^(−1000 / (ms × rate)), the share of the remaining distance covered per step.
  // Using expm1 keeps precision when that share is tiny, about 0.000174 for 120 ms at 48000 Hz.
  return -std::expm1(-1000.0 / (static_cast<double>(setting) * rate));
}

// Unequal, or either NaN, means the coefficient is stale.
bool unchanged(float setting, float source) noexcept { return setting == source; }

// Force is needed when the kind changes: a setting of 100 is valid in both ranges, so comparing
// settings alone would keep the other law's coefficient.
void apply(GlideState& s, const GlideSettings& settings, bool force) noexcept {
  const Range& r = s.kind == GlideKind::Linear ? kLinear : kExponential;
  s.rise = clamp_setting(settings.rise, r.lo, r.hi, r.rise_default);
  s.fall = clamp_setting(settings.fall, r.lo, r.hi, r.fall_default);
  s.reset = clamp_setting(settings.reset, -1e6f, 1e6f, 0.0f);
  if (force || !unchanged(s.rise, s.rise_source)) {
    s.rise_coefficient = coefficient(s.kind, s.rise, s.rate);
    s.rise_source = s.rise;
  }
  if (force || !unchanged(s.fall, s.fall_source)) {
    s.fall_coefficient = coefficient(s.kind, s.fall, s.rate);
    s.fall_source = s.fall;
  }
}

}  // namespace

namespace glide_law {

void set_times(GlideState& state, const GlideSettings& settings) noexcept { apply(state, settings, false); }

void update_if_kind(GlideState& state, GlideKind kind, const GlideSettings& settings) noexcept {
  if (kind == state.kind) {
    apply(state, settings, false);
    return;
  }
  state.kind = kind;
  state.compensation = 0.0;
  apply(state, settings, true);
}

double step(double coefficient, GlideKind kind, double& compensation, double current, double target) noexcept {
  const double d = target - current;
  if (d == 0.0) return target;
  const double lo = current < target ? current : target;
  const double hi = current < target ? target : current;
  if (kind == GlideKind::Exponential) {
    const double v = current + d * coefficient;
    return std::fmin(hi, std::fmax(lo, v));
  }
  // Without this exit, leftover compensation could still move the value at zero speed.
  if (coefficient == 0.0) return current;
  if (coefficient >= std::fabs(d)) {
    compensation = 0.0;
    return target;
  }
  // A Kahan-compensated ramp: the rounding of each increment is carried.
  const double s = std::copysign(coefficient, d) - compensation;
  const double g = current + s;
  // This recovers the part of the increment lost to rounding, which the next step subtracts.
  compensation = (g - current) - s;
  const double value = std::fmin(hi, std::fmax(lo, g));
  // Compensation is dropped on arrival or clamping so it cannot leak into the next ramp.
  if (value == target || value != g) compensation = 0.0;
  return value;
}

}  // namespace glide_law

GlideState SlewNode::make(GlideKind kind, const GlideSettings& settings, float rate) noexcept {
  GlideState s;
  s.kind = kind;
  s.rate = !std::isfinite(rate) ? 48000.0 : (rate < 1.0f ? 1.0 : (rate > 1536000.0f ? 1536000.0 : rate));
  apply(s, settings, true);
  return s;
}

SlewNode::Step SlewNode::step(GlideState& s, double target, bool reset_gate, bool hold, bool jump) noexcept {
  const double old = s.value;
  const double t = !std::isfinite(target) ? 0.0 : (target < -1e6 ? -1e6 : (target > 1e6 ? 1e6 : target));
  // Only a low-to-high change resets, so a gate kept high lets the glide continue from the reset
  // value.
  const bool rising = reset_gate && s.gate == 0;
  s.gate = reset_gate ? 1 : 0;
  if (rising) {
    s.compensation = 0.0;
    s.value = s.reset;
  } else if (jump) {
    s.value = t;
    s.compensation = 0.0;
  } else if (!hold) {
    const double c = s.value <= t ? s.rise_coefficient : s.fall_coefficient;
    s.value = glide_law::step(c, s.kind, s.compensation, s.value, t);
  }
  // The change covers resets and jumps too, and is 0 during a hold.
  return {s.value - old, s.value};
}

}  // namespace corvina::synth
