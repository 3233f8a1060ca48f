#pragma once
// Min, max and clamp with spelled-out NaN rules, for the places that name them.
// std::min/std::max/std::clamp give NaN-dependent results by argument order.
#include <cmath>

namespace corvina::sync {

// Larger of the two; a NaN operand yields the other one (IEEE maxNum).
template <typename F>
constexpr F max_num(F a, F b) noexcept {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}

// Smaller of the two; a NaN operand yields the other one (IEEE minNum).
template <typename F>
constexpr F min_num(F a, F b) noexcept {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}

// Clamps into [lo, hi]; NaN stays NaN.
template <typename F>
constexpr F clamp_keep_nan(F value, F lo, F hi) noexcept {
  if (value != value) return value;
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

// Clamps into [lo, hi]; NaN gives 0, so that a bound on a signal turns a
// NaN sample into silence.
template <typename F>
constexpr F clamp_nan_to_zero(F value, F lo, F hi) noexcept {
  if (!(value >= lo)) return value != value ? F(0) : lo;
  return value > hi ? hi : value;
}

// The sanitising rule used for values entering the engine: a non-finite value
// takes the fallback, anything else is clamped into [lo, hi].
template <typename F>
constexpr F finite_or_clamp(F value, F fallback, F lo, F hi) noexcept {
  if (!std::isfinite(value)) return fallback;
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

}  // namespace corvina::sync
