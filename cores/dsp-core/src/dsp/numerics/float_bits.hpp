#pragma once
// Bit-level neighbours of binary64 values and the error-free transforms the
// certified code relies on. Everything here assumes round-to-nearest (see
// float_environment.hpp) and is valid on any thread; no alloc, no lock.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace corvina::dsp {

inline std::uint64_t bits_of(double x) noexcept { return std::bit_cast<std::uint64_t>(x); }
inline double from_bits(std::uint64_t b) noexcept { return std::bit_cast<double>(b); }

// IEEE nextUp: the least binary64 above x. -inf gives the most negative finite
// number, +inf stays, either zero gives +2^-1074, NaN stays NaN.
inline double next_up(double x) noexcept {
  if (x != x || x == std::numeric_limits<double>::infinity()) return x;
  if (x == 0.0) return std::numeric_limits<double>::denorm_min();
  const std::uint64_t b = bits_of(x);
  return from_bits(x > 0.0 ? b + 1 : b - 1);
}

// IEEE nextDown: the greatest binary64 below x (the mirror of next_up).
inline double next_down(double x) noexcept {
  if (x != x || x == -std::numeric_limits<double>::infinity()) return x;
  if (x == 0.0) return -std::numeric_limits<double>::denorm_min();
  const std::uint64_t b = bits_of(x);
  return from_bits(x > 0.0 ? b - 1 : b + 1);
}

// s + e == a + b exactly, with s = fl(a + b) (Knuth's two-sum; exact unless
// the sum overflows).
struct TwoTerm {
  double head;
  double tail;
};

inline TwoTerm two_sum(double a, double b) noexcept {
  const double s = a + b;
  const double bb = s - a;
  const double e = (a - (s - bb)) + (b - bb);
  return {s, e};
}

// p + e == a * b exactly, with p = fl(a * b), provided the product neither
// overflows nor loses bits below the subnormal range. The tail comes from
// the correctly rounded fused multiply-add, asked for explicitly.
inline TwoTerm two_product(double a, double b) noexcept {
  const double p = a * b;
  return {p, std::fma(a, b, -p)};
}

}  // namespace corvina::dsp
