/*
 * Folds the driven input through a triangle wave and outputs its exact mean between the previous
 * and the current argument. Each render sums controls with inputs, limits them, forms the argument
 * u, and passes the stored and the new u to averaged_fold. It then stores x and u for the next
 * call, so the samples must arrive in order, one call each. A rising gate zeroes that history
 * before the sample is computed.
 */
#include "synth/modular/nodes/wavefolder.hpp"

#include <cfloat>
#include <cmath>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {
float sanitize(float x, float lo, float hi, float fallback) noexcept {
  if (!std::isfinite(x)) return fallback;
  return x < lo ? lo : (x > hi ? hi : x);
}
// Slope of the fold at v = fmod(u, 4): +1 on [−1, 1) and outside [−3, 3).
double slope_at(double v) noexcept { return (v >= -1.0 && v < 1.0) || v < -3.0 || v >= 3.0 ? 1.0 : -1.0; }
}  // namespace

double wavefolder::fold(double u) noexcept {
  const double v = std::fmod(u, 4.0);
  if (v >= -1.0 && v < 1.0) return v;
  if (v >= 1.0 && v < 3.0) return 2.0 - v;
  if (v >= 3.0) return v - 4.0;
  if (v >= -3.0) return -2.0 - v;
  return v + 4.0;
}

// Expects a in [0, 4]. The pieces meet at 0.5 for a = 1 and a = 3, and the value returns to 0 at a
// = 4.
double wavefolder::fold_antiderivative(double a) noexcept {
  if (a <= 1.0) return a * a / 2.0;
  if (a <= 3.0) return 1.0 - (a - 2.0) * (a - 2.0) / 2.0;
  return (a - 4.0) * (a - 4.0) / 2.0;
}

double wavefolder::averaged_fold(double p, double u) noexcept {
  if (u == p) return fold(u);
  if (!std::isfinite(p)) return 0.0;
  const double lo = u < p ? u : p, hi = u < p ? p : u, d = hi - lo;
  // The fold is odd and sums to zero over a period, so its antiderivative is even and periodic,
  // which permits the fabs and fmod. Shorter spans avoid dividing a small difference by a small d.
  if (d >= 2.0)
    return (fold_antiderivative(std::fabs(std::fmod(hi, 4.0))) - fold_antiderivative(std::fabs(std::fmod(lo, 4.0)))) / d;
  const double v = std::fmod(lo, 4.0);
  const double s = slope_at(v);
  // Corners at −3, −1, 1, 3, 5 in the folded coordinate.
  double corner = -3.0;
  while (corner <= v) corner += 2.0;
  const double c = corner - v;
  const double f = fold(lo);
  if (d <= c) return f + d * s / 2.0;
  // Corners lie 2 apart, so a span below 2 crosses at most one. From 0.5 to 1.5, c is 0.5 and each
  // half contributes 0.375, giving a mean of 0.75.
  return ((f + c * s / 2.0) * c + (s - s * (d - c) / 2.0) * (d - c)) / d;
}

void wavefolder::effective_controls(std::span<const float> controls, std::span<const float> inputs,
                                    float out[6]) noexcept {
  for (int i = 0; i < 4; ++i) out[i] = controls[i] + inputs[i + 1];
  out[4] = controls[4];
  out[5] = controls[5];
}

void WavefolderNode::clear() noexcept {
  previous_x_ = 0.0;
  previous_u_ = 0.0;
  gate_ = false;
}

void WavefolderNode::render(std::span<const float> inputs, std::span<const float> controls,
                            std::span<float> outputs) noexcept {
  sync::ensure(inputs.size() >= 6 && controls.size() >= 6 && outputs.size() >= 4,
               "internal error: entered unreachable code: wavefolder port index");
  const bool high = inputs[5] >= 0.5f;
  if (high && !gate_) {
    previous_x_ = 0.0;
    previous_u_ = 0.0;
  }
  gate_ = high;
  float c[6];
  wavefolder::effective_controls(controls, inputs, c);
  controls_[0] = sanitize(c[0], 0.0f, 32.0f, 2.0f);
  controls_[1] = sanitize(c[1], -8.0f, 8.0f, 0.0f);
  controls_[2] = sanitize(c[2], 0.01f, 4.0f, 1.0f);
  // Unlike the other limits, any non-finite mix, even minus infinity, becomes 1.
  controls_[3] = std::isfinite(c[3]) && c[3] <= 1.0f ? (c[3] < 0.0f ? 0.0f : c[3]) : 1.0f;
  controls_[4] = sanitize(c[4], -4.0f, 4.0f, 1.0f);
  controls_[5] = sanitize(c[5], -4.0f, 4.0f, 0.0f);
  const double x = std::isfinite(inputs[0]) ? inputs[0] : 0.0;
  const double threshold = controls_[2], mix = controls_[3];
  const double u = (static_cast<double>(controls_[1]) + static_cast<double>(controls_[0]) * x) / threshold;
  const double y = wavefolder::averaged_fold(previous_u_, u);
  const double dry = (previous_x_ + x) / 2.0;
  double out = controls_[5] + controls_[4] * ((1.0 - mix) * dry + y * threshold * mix);
  out = std::isfinite(out) ? (out < -FLT_MAX ? -FLT_MAX : (out > FLT_MAX ? FLT_MAX : out)) : 0.0;
  outputs[0] = static_cast<float>(out);
  outputs[1] = static_cast<float>(y * threshold);
  outputs[2] = static_cast<float>(dry);
  outputs[3] = static_cast<float>(slope_at(std::fmod(u, 4.0)));
  previous_x_ = x;
  previous_u_ = u;
}

}  // namespace corvina::synth
