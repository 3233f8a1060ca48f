#pragma once
// One-pole parameter smoothers: the one smoothing law of the system.
// After one step, current <- current + k * (target - current); after n steps
// the remaining distance is multiplied by (1 - k)^n. Plain values owned by
// their user; nothing here allocates, locks or fails.
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvina::fx {

// One frame of the law on any {current, target, coefficient} triple: a
// coefficient of exactly 1 jumps; an overflowing difference takes the
// weighted mean so that finite ends stay finite. A NaN coefficient is "not 1".
// any thread; no alloc, no lock
template <typename F>
constexpr F one_pole_step(F current, F target, F coefficient) noexcept {
  if (coefficient == F(1)) return target;
  const F d = target - current;
  if (std::isfinite(d)) return current + coefficient * d;
  return current * (F(1) - coefficient) + coefficient * target;
}

// The effect parameter step: one frame on a slot that begins with
// `current`, `target` and `coefficient` (binary64).
// audio thread; no alloc, no lock
template <typename Slot>
constexpr void step_parameter(Slot& slot) noexcept {
  if (slot.coefficient == 1.0) {
    slot.current = slot.target;
  } else if (const double d = slot.target - slot.current; std::isfinite(d)) {
    slot.current = slot.current + slot.coefficient * d;
  } else {
    slot.current = slot.target * slot.coefficient + (1.0 - slot.coefficient) * slot.current;
  }
}

// Coefficient for a time constant of `time_ms` at `sample_rate`: 1 - e^(-1/N)
// with N = max(rate, 1) * max(time, 0) * 0.001 frames; exactly 1 (a jump)
// when either input is not finite or N is not above the binary64 epsilon.
inline double one_pole_coefficient(double time_ms, double sample_rate) noexcept {
  if (!std::isfinite(time_ms) || !std::isfinite(sample_rate)) return 1.0;
  const double rate = sample_rate < 1.0 ? 1.0 : sample_rate;
  const double time = time_ms < 0.0 ? 0.0 : time_ms;
  const double n = rate * (time * 0.001);
  if (std::isfinite(n) && n > std::numeric_limits<double>::epsilon()) return -std::expm1(-1.0 / n);
  return 1.0;
}

// Binary64 smoother, advanced per frame or by a whole block in constant time.
struct OnePoleSmoother64 {
  double current = 0.0;
  double target = 0.0;
  double coefficient = 1.0;

  // At rest on `initial` (a non-finite initial value becomes 0).
  // any thread; no alloc, no lock
  static OnePoleSmoother64 make(double initial, double time_ms, double sample_rate) noexcept {
    const double start = std::isfinite(initial) ? initial : 0.0;
    return OnePoleSmoother64{start, start, one_pole_coefficient(time_ms, sample_rate)};
  }

  // One frame of the law; returns the new current value.
  // audio thread; no alloc, no lock
  double step() noexcept {
    current = one_pole_step(current, target, coefficient);
    return current;
  }

  // As far as `frames` single steps would go, in one computation.
  // audio thread; no alloc, no lock
  double advance(std::uint64_t frames) noexcept {
    if (frames == 0) return current;
    if (current == target) return current;
    if (coefficient == 1.0) {
      current = target;
      return current;
    }
    // (1 - k)^n - 1, accurate for tiny k and huge n.
    const double c = std::expm1(static_cast<double>(frames) * std::log1p(-coefficient));
    double next;
    if (c == -1.0) {
      next = target;
    } else if (const double d = target - current; std::isfinite(d)) {
      next = current - d * c;
    } else {
      next = current * (1.0 + c) - target * c;
    }
    current = next;
    return current;
  }
};

// Binary32 smoother; its owner fills all three fields (a coefficient of 1 jumps).
struct OnePoleSmoother32 {
  float current = 0.0f;
  float target = 0.0f;
  float coefficient = 1.0f;

  // One frame of the law; returns the new current value.
  // audio thread; no alloc, no lock
  float step() noexcept {
    current = one_pole_step(current, target, coefficient);
    return current;
  }

  // current <- (current - target) * (1 - k)^m + target, m = min(n, 2^31 - 1),
  // the power by repeated squaring in binary32.
  // audio thread; no alloc, no lock
  float advance(std::uint64_t frames) noexcept {
    if (frames == 0) return current;
    std::uint64_t m = frames < 2147483647ull ? frames : 2147483647ull;
    float base = 1.0f - coefficient;
    float p = 1.0f;
    while (m != 0) {
      if (m & 1u) p *= base;
      base *= base;
      m >>= 1;
    }
    current = (current - target) * p + target;
    return current;
  }
};

}  // namespace corvina::fx
