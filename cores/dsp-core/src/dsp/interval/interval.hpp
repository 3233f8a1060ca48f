#pragma once
// Closed binary64 intervals whose computed ends are stepped one binary64
// number outward after every operation, so that the exact result on any
// points of the operands lies inside. Undefined outcomes give the whole line.
// The step works on bit patterns: the rounding mode stays round-to-nearest.
// any thread; no alloc, no lock.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "dsp/numerics/float_bits.hpp"

namespace corvina::dsp {

struct MidpointRadius {
  double midpoint;
  double radius;
};

struct IntervalPolynomial;

struct Interval {
  double lo = 0.0;
  double hi = 0.0;

  static constexpr Interval whole_line() noexcept {
    return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  }
  static constexpr Interval point(double x) noexcept { return {x, x}; }
  // Both ends exactly zero, of either sign.
  bool is_zero() const noexcept { return lo == 0.0 && hi == 0.0; }

  // Candidate ends stepped outward, or the whole line unless hi >= lo.
  [[gnu::always_inline]] static Interval outward(double lower, double upper) noexcept {
    if (!(upper >= lower)) return whole_line();
    return {next_down(lower), next_up(upper)};
  }

  static Interval add(Interval x, Interval y) noexcept { return outward(x.lo + y.lo, x.hi + y.hi); }
  static Interval sub(Interval x, Interval y) noexcept { return outward(x.lo - y.hi, x.hi - y.lo); }

  static Interval mul(Interval x, Interval y) noexcept {
    const double p1 = x.lo * y.lo;
    const double p2 = x.lo * y.hi;
    if (p1 != p1 || p2 != p2) return whole_line();
    const double p3 = x.hi * y.lo;
    const double p4 = x.hi * y.hi;
    if (p3 != p3 || p4 != p4) return whole_line();
    return {next_down(min4(p1, p2, p3, p4)), next_up(max4(p1, p2, p3, p4))};
  }

  static Interval div(Interval x, Interval y) noexcept {
    if (y.lo <= 0.0 && y.hi >= 0.0) return whole_line();
    const double q1 = x.lo / y.lo;
    const double q2 = x.hi / y.lo;
    const double q3 = x.lo / y.hi;
    const double q4 = x.hi / y.hi;
    if (q1 != q1 || q2 != q2 || q3 != q3 || q4 != q4) return whole_line();
    return {next_down(min4(q1, q2, q3, q4)), next_up(max4(q1, q2, q3, q4))};
  }

  // Both ends clamped into `bounds`, unrounded; a NaN end of x stays NaN.
  static Interval clamp_into(Interval x, Interval bounds) noexcept {
    if (!(bounds.hi >= bounds.lo)) return whole_line();
    auto clamp_end = [&](double e) {
      const double raised = e < bounds.lo ? bounds.lo : e;
      return raised > bounds.hi ? bounds.hi : raised;
    };
    return {clamp_end(x.lo), clamp_end(x.hi)};
  }

  // m and r with [lo, hi] inside [m - r, m + r]; m itself is not rounded.
  static MidpointRadius midpoint_radius(double lo, double hi) noexcept;

  // The Taylor coefficients of the degree-7 Bernstein basis polynomial
  // number `index` about any point of [a, b]; nothing unless index <= 7, a and
  // b are finite, a >= 0 and b <= 1.
  static std::optional<IntervalPolynomial> enclose_unit_row(std::uint64_t index, double a, double b) noexcept;

 private:
  // Over NaN-free values; the ends only differ in the sign of a zero, which
  // the outward step erases.
  static double min4(double a, double b, double c, double d) noexcept {
    const double ab = b < a ? b : a;
    const double cd = d < c ? d : c;
    return cd < ab ? cd : ab;
  }
  static double max4(double a, double b, double c, double d) noexcept {
    const double ab = b > a ? b : a;
    const double cd = d > c ? d : c;
    return cd > ab ? cd : ab;
  }
};

inline bool operator==(Interval a, Interval b) noexcept {
  return bits_of(a.lo) == bits_of(b.lo) && bits_of(a.hi) == bits_of(b.hi);
}

// Nine coefficients, of x^0 up to x^8.
struct IntervalPolynomial {
  std::array<Interval, 9> c{};

  // The product truncated after x^8; exact [0, 0] terms are skipped and an
  // exact [0, 0] accumulator takes the first term unrounded.
  static IntervalPolynomial mul_truncated(const IntervalPolynomial& x, const IntervalPolynomial& y) noexcept;
};

}  // namespace corvina::dsp
