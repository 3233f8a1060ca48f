#pragma once
#include <cmath>

namespace corvina::synth {

// Identity up to |x| = 0.5, then 0.5 + 0.5 tanh(2 (|x| - 0.5)) with the sign
// of x (continuous, slope 1 at the knee, approaching 1); NaN and infinity
// become 0 so they never reach the device. any thread; no alloc, no lock
inline float soft_clip(float x) noexcept {
  if (!std::isfinite(x)) return 0.0f;
  const float a = std::fabs(x);
  if (a <= 0.5f) return x;
  const float y = std::fabs(0.5f + 0.5f * std::tanh(2.0f * (a - 0.5f)));
  return std::copysign(y, x);
}

}  // namespace corvina::synth
