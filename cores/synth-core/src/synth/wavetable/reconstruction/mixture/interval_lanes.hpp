#pragma once
// dsp::Interval's outward-rounded operations and the zero-exact series
// forms of dsp::periodic over N intervals at once, one per lane, for the
// geometry builder's cells. Every lane gives the bits the scalar operation
// gives, whole-line results, signed zeros and the exact [0, 0] cases
// included: the branches of the scalar forms become lane selections.
// Each comparison feeds one selection directly: GCC builds a mask that is
// combined with another (a | b) lane by lane when the helper is compiled
// before it is inlined into its target. Always inlined into a kernel of its own target (see
// synth/simd_lanes.hpp); any thread; no alloc, no lock.
#include <bit>
#include <cstdint>
#include <limits>

#include "dsp/interval/interval.hpp"
#include "synth/simd_lanes.hpp"

// Always inlined: no call takes the wide vectors' ABI (see simd_lanes.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvina::synth::interval_lanes {

template <int N>
struct Intervals {
  lanes::F64<N> lo, hi;
};

template <int N>
[[gnu::always_inline]] inline Intervals<N> uniform(dsp::Interval v) noexcept {
  return {lanes::broadcast<N>(v.lo), lanes::broadcast<N>(v.hi)};
}

template <int N>
[[gnu::always_inline]] inline Intervals<N> zero() noexcept {
  return {lanes::F64<N>{}, lanes::F64<N>{}};
}

// Lane by lane: `v is [0, 0] ? a : b` (either zero's sign): both ends are
// zeros when their bits but the signs are.
template <int N>
[[gnu::always_inline]] inline Intervals<N> if_zero(const Intervals<N>& v, const Intervals<N>& a, const Intervals<N>& b) noexcept {
  using I = lanes::I64<N>;
  const I magnitudes = (std::bit_cast<I>(v.lo) | std::bit_cast<I>(v.hi)) << 1;
  return {magnitudes == 0 ? a.lo : b.lo, magnitudes == 0 ? a.hi : b.hi};
}

// Every lane's ends are finite.
template <int N>
[[gnu::always_inline]] inline bool all_finite(const Intervals<N>& v) noexcept {
  // x − x is 0 for a finite x and NaN otherwise; a NaN sum tells.
  const lanes::F64<N> sum = (v.lo - v.lo) + (v.hi - v.hi);
  double values[N];
  lanes::store<N>(values, sum);
  for (int i = 0; i < N; ++i)
    if (values[i] != 0.0) return false;
  return true;
}

// dsp::next_up and dsp::next_down: NaN and the infinity in the step's
// direction stay, either zero steps to the smallest subnormal.
template <int N>
[[gnu::always_inline]] inline lanes::F64<N> next_up(const lanes::F64<N>& x) noexcept {
  using I = lanes::I64<N>;
  const I bits = std::bit_cast<I>(x);
  const I stepped = x > 0.0 ? bits + 1 : bits - 1;
  const I tiny = I{} + std::bit_cast<std::int64_t>(std::numeric_limits<double>::denorm_min());
  const I moved = x == 0.0 ? tiny : stepped;
  return std::bit_cast<lanes::F64<N>>(x < std::numeric_limits<double>::infinity() ? moved : bits);
}

template <int N>
[[gnu::always_inline]] inline lanes::F64<N> next_down(const lanes::F64<N>& x) noexcept {
  using I = lanes::I64<N>;
  const I bits = std::bit_cast<I>(x);
  const I stepped = x > 0.0 ? bits - 1 : bits + 1;
  const I tiny = I{} + std::bit_cast<std::int64_t>(-std::numeric_limits<double>::denorm_min());
  const I moved = x == 0.0 ? tiny : stepped;
  return std::bit_cast<lanes::F64<N>>(x > -std::numeric_limits<double>::infinity() ? moved : bits);
}

template <int N>
[[gnu::always_inline]] inline Intervals<N> whole_line() noexcept {
  return uniform<N>(dsp::Interval::whole_line());
}

// dsp::Interval::outward: the whole line unless upper >= lower.
template <int N>
[[gnu::always_inline]] inline Intervals<N> outward(const lanes::F64<N>& lower, const lanes::F64<N>& upper) noexcept {
  const Intervals<N> whole = whole_line<N>();
  return {upper >= lower ? next_down<N>(lower) : whole.lo, upper >= lower ? next_up<N>(upper) : whole.hi};
}

template <int N>
[[gnu::always_inline]] inline Intervals<N> add(const Intervals<N>& x, const Intervals<N>& y) noexcept {
  return outward<N>(x.lo + y.lo, x.hi + y.hi);
}

template <int N>
[[gnu::always_inline]] inline Intervals<N> sub(const Intervals<N>& x, const Intervals<N>& y) noexcept {
  return outward<N>(x.lo - y.hi, x.hi - y.lo);
}

template <int N>
[[gnu::always_inline]] inline Intervals<N> negate(const Intervals<N>& x) noexcept {
  return {-x.hi, -x.lo};
}

// dsp::Interval::mul where no product can be NaN (no end is NaN, and no
// zero end meets an infinite one): the smallest and largest of the four
// products, chosen in the scalar form's order, stepped outward.
template <int N>
[[gnu::always_inline]] inline Intervals<N> mul_nan_free(const Intervals<N>& x, const Intervals<N>& y) noexcept {
  using V = lanes::F64<N>;
  const V p1 = x.lo * y.lo, p2 = x.lo * y.hi, p3 = x.hi * y.lo, p4 = x.hi * y.hi;
  const V min_ab = p2 < p1 ? p2 : p1, min_cd = p4 < p3 ? p4 : p3;
  const V max_ab = p2 > p1 ? p2 : p1, max_cd = p4 > p3 ? p4 : p3;
  return {next_down<N>(min_cd < min_ab ? min_cd : min_ab), next_up<N>(max_cd > max_ab ? max_cd : max_ab)};
}

// dsp::Interval::mul(point(x), v) for a finite x and lanes of finite ends:
// its four products are two, never NaN.
template <int N>
[[gnu::always_inline]] inline Intervals<N> mul_point(double x, const Intervals<N>& v) noexcept {
  using V = lanes::F64<N>;
  const V p1 = x * v.lo, p2 = x * v.hi;
  return {next_down<N>(p2 < p1 ? p2 : p1), next_up<N>(p2 > p1 ? p2 : p1)};
}

// dsp::Interval::mul: the four products, the whole line when any is NaN,
// else the smallest and largest chosen in the scalar form's order.
template <int N>
[[gnu::always_inline]] inline Intervals<N> mul(const Intervals<N>& x, const Intervals<N>& y) noexcept {
  using V = lanes::F64<N>;
  const V p1 = x.lo * y.lo, p2 = x.lo * y.hi, p3 = x.hi * y.lo, p4 = x.hi * y.hi;
  const Intervals<N> stepped = mul_nan_free<N>(x, y);
  V lo = stepped.lo, hi = stepped.hi;
  // One test per product; each mask goes straight into its selection (a
  // combined mask would be built lane by lane outside a target of its own).
  const Intervals<N> whole = whole_line<N>();
  for (const V p : {p1, p2, p3, p4}) {
    lo = p == p ? lo : whole.lo;
    hi = p == p ? hi : whole.hi;
  }
  return {lo, hi};
}

// dsp::series_interval_add: a [0, 0] operand gives the other one unrounded.
template <int N>
[[gnu::always_inline]] inline Intervals<N> series_add(const Intervals<N>& a, const Intervals<N>& b) noexcept {
  return if_zero<N>(a, b, if_zero<N>(b, a, add<N>(a, b)));
}

// dsp::series_interval_mul: a [0, 0] operand gives [0, 0].
template <int N>
[[gnu::always_inline]] inline Intervals<N> series_mul(const Intervals<N>& a, const Intervals<N>& b) noexcept {
  return if_zero<N>(a, zero<N>(), if_zero<N>(b, zero<N>(), mul<N>(a, b)));
}

}  // namespace corvina::synth::interval_lanes

#pragma GCC diagnostic pop
