#pragma once
// Interval steps of the certified integration in which an exact [0, 0] is a
// structural zero: multiplying by it gives [0, 0] without an operation and
// adding it returns the other operand, so exact zeros never widen anything.
// A NaN end counts as non-zero. Any thread; no alloc, no lock.
#include <cmath>
#include <limits>

#include "dsp/interval/interval.hpp"

namespace corvina::synth::zero_rule {

using dsp::Interval;

inline Interval point(double x) noexcept { return x != x ? Interval::whole_line() : Interval::point(x); }

[[gnu::always_inline]] inline Interval mul(Interval a, Interval b) noexcept {
  if (a.is_zero() || b.is_zero()) return {0.0, 0.0};
  return Interval::mul(a, b);
}

[[gnu::always_inline]] inline Interval add(Interval a, Interval b) noexcept {
  if (a.is_zero()) return b;
  if (b.is_zero()) return a;
  return Interval::add(a, b);
}

[[gnu::always_inline]] inline Interval sub(Interval a, Interval b) noexcept {
  if (b.is_zero()) return a;
  if (a.is_zero()) return {-b.hi, -b.lo};
  return Interval::sub(a, b);
}

inline Interval div(Interval a, Interval b) noexcept {
  if (a.is_zero()) return {0.0, 0.0};
  return Interval::div(a, b);
}

// The magnitude interval: [lo, hi] when lo >= 0, [-hi, -lo] when hi <= 0,
// else [0, max(-lo, hi)].
inline Interval magnitude(Interval x) noexcept {
  if (x.lo >= 0.0) return x;
  if (x.hi <= 0.0) return {-x.hi, -x.lo};
  const double m = -x.lo > x.hi ? -x.lo : x.hi;
  return {0.0, m != m ? std::numeric_limits<double>::infinity() : m};
}

// The largest |value| of x: hi when lo >= 0, -lo when hi <= 0, else the larger.
inline double mag(Interval x) noexcept {
  if (x.lo >= 0.0) return x.hi;
  if (x.hi <= 0.0) return -x.lo;
  return -x.lo > x.hi ? -x.lo : x.hi;
}

inline bool finite(Interval x) noexcept { return std::isfinite(x.lo) && std::isfinite(x.hi); }

}  // namespace corvina::synth::zero_rule
