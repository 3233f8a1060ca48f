#pragma once
// Double-double arithmetic: an unevaluated sum high + low of two binary64
// numbers, normalised when high = fl(high + low). Shared by the binary64
// input sums, the control laws and the segment curve. Any thread; no alloc,
// no lock. Assumes round-to-nearest and a fused multiply-add.
#include <cstdint>

#include "dsp/numerics/float_bits.hpp"

namespace corvina::synth {

struct DoubleDouble {
  double high = 0.0;
  double low = 0.0;
  friend bool operator==(const DoubleDouble&, const DoubleDouble&) = default;
};

namespace double_double {

// Error-free sum; the error is skipped when an operand is zero (it is 0).
inline DoubleDouble two_sum(double a, double b) noexcept {
  if (a == 0.0 || b == 0.0) return {a + b, 0.0};
  const auto t = dsp::two_sum(a, b);
  return {t.head, t.tail};
}

// Exact product; the error is skipped when a factor is zero.
inline DoubleDouble two_product(double a, double b) noexcept {
  if (a == 0.0 || b == 0.0) return {a * b, 0.0};
  const auto t = dsp::two_product(a, b);
  return {t.head, t.tail};
}

inline DoubleDouble renormalise(DoubleDouble x) noexcept { return two_sum(x.high, x.low); }

// accumulator += (high, low), the addend normalised first.
void accumulate(DoubleDouble& accumulator, double high, double low) noexcept;
inline void accumulate(DoubleDouble& accumulator, DoubleDouble x) noexcept { accumulate(accumulator, x.high, x.low); }
// accumulator += x.
void add_double(DoubleDouble& accumulator, double x) noexcept;
DoubleDouble mul(DoubleDouble a, DoubleDouble b) noexcept;
DoubleDouble div(DoubleDouble a, DoubleDouble b) noexcept;

inline DoubleDouble negate(DoubleDouble x) noexcept { return {-x.high, -x.low}; }
// Sign of high + low as an exact comparison with zero: -1, 0 or +1.
inline int sign(DoubleDouble x) noexcept {
  const DoubleDouble n = renormalise(x);
  return n.high > 0.0 ? 1 : (n.high < 0.0 ? -1 : 0);
}

// How an exact tie between two binary64 neighbours is broken.
enum class Ties : std::int8_t { TowardNegative = -1, Even = 0, TowardPositive = 1 };

// (high + low) · 2^-512 rounded once to binary64 (the subnormal range is
// rounded directly from the double-double). Used by values kept scaled by
// 2^512 so that their products never underflow.
double round_scaled(DoubleDouble x, Ties ties) noexcept;
// high + low rounded once to binary64 (no scaling).
double round(DoubleDouble x, Ties ties = Ties::Even) noexcept;

inline constexpr double kScaleUp = 0x1p512;
inline constexpr double kScaleDown = 0x1p-512;

}  // namespace double_double
}  // namespace corvina::synth
