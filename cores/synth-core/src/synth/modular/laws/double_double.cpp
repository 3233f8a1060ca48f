/*
 * Adds, multiplies, divides and rounds two-word numbers. The sums carry each rounding error into
 * the low word and normalise before they return; products and quotients are built on those sums.
 * Rounding back to one binary64 normalises first, then settles exact ties by the caller's rule.
 */
#include "synth/modular/laws/double_double.hpp"

#include <cmath>

namespace corvina::synth::double_double {

void accumulate(DoubleDouble& acc, double high, double low) noexcept {
  const DoubleDouble addend = two_sum(high, low);
  DoubleDouble s = two_sum(acc.high, addend.high);
  const DoubleDouble t = two_sum(acc.low, addend.low);
  // The low words' sum joins in two stages, with a normalisation between them, so that its own
  // error still reaches the result.
  s.low += t.high;
  s = two_sum(s.high, s.low);
  s.low += t.low;
  acc = two_sum(s.high, s.low);
}

void add_double(DoubleDouble& acc, double x) noexcept {
  DoubleDouble s = two_sum(acc.high, x);
  s.low += acc.low;
  acc = two_sum(s.high, s.low);
}

DoubleDouble mul(DoubleDouble a, DoubleDouble b) noexcept {
  DoubleDouble sum = two_product(a.high, b.high);
  accumulate(sum, two_product(a.high, b.low));
  add_double(sum, a.low * b.high);
  add_double(sum, a.low * b.low);
  return renormalise(sum);
}

DoubleDouble div(DoubleDouble a, DoubleDouble b) noexcept {
  const double divisor = b.high + b.low;
  DoubleDouble q{(a.high + a.low) / divisor, 0.0};
  // The first quotient is good to about one binary64; each pass adds (a - q * b) / divisor to
  // correct it. A zero divisor ends as NaN, because the first pass multiplies the quotient by
  // zero.
  for (int refinement = 0; refinement < 2; ++refinement) {
    DoubleDouble remainder = a;
    accumulate(remainder, negate(mul(q, b)));
    accumulate(q, remainder.high / divisor, remainder.low / divisor);
  }
  return renormalise(q);
}

namespace {

// Rounds high + low to binary64 where high is normal; `high` is already the
// nearest value with ties to even, so only exact ties can move.
double round_normal(DoubleDouble n, Ties ties) noexcept {
  if (ties == Ties::Even || n.low == 0.0) return n.high;
  if (n.low > 0.0) {
    const double up = dsp::next_up(n.high);
    // For high = 1 and low = 2^-53 the gap above is 2^-52, so this is a tie: Even keeps 1,
    // TowardPositive gives 1 + 2^-52.
    const bool tie = n.low == (up - n.high) * 0.5;
    return tie && ties == Ties::TowardPositive ? up : n.high;
  }
  const double down = dsp::next_down(n.high);
  const bool tie = n.low == (down - n.high) * 0.5;
  return tie && ties == Ties::TowardNegative ? down : n.high;
}

// Rounds (high + low) · 2^-512 where the result is subnormal or tiny: counts
// in units of 2^-1074 (2^-562 before scaling) and rounds that count once.
double round_tiny_scaled(DoubleDouble n, Ties ties) noexcept {
  const double units = std::ldexp(n.high, 562);  // exact: |high| ≤ 2^-510
  const double rest = std::ldexp(n.low, 562);
  const double whole = std::floor(units);
  const double over_half = (units - whole) - 0.5;  // exact
  double count = whole;
  // Comparing against -rest avoids a rounding addition. With units = 3.5 and rest = 0 it is a tie:
  // Even and TowardPositive give 4, TowardNegative gives 3.
  if (over_half > -rest) {
    count = whole + 1.0;
  } else if (over_half == -rest) {
    if (ties == Ties::TowardPositive) count = whole + 1.0;
    else if (ties == Ties::Even) count = std::fmod(whole, 2.0) == 0.0 ? whole : whole + 1.0;
  }
  return std::ldexp(count, -1074);
}

}  // namespace

double round_scaled(DoubleDouble x, Ties ties) noexcept {
  const DoubleDouble n = renormalise(x);
  if (!std::isfinite(n.high)) return n.high * kScaleDown;
  // From here down the scaled result is at most 2^-1022, the smallest normal, where rounding first
  // and scaling afterwards could round twice.
  if (std::fabs(n.high) <= 0x1p-510) return round_tiny_scaled(n, ties);
  return round_normal(n, ties) * kScaleDown;
}

double round(DoubleDouble x, Ties ties) noexcept {
  const DoubleDouble n = renormalise(x);
  if (!std::isfinite(n.high)) return n.high;
  return round_normal(n, ties);
}

}  // namespace corvina::synth::double_double
