#pragma once
// Outward-rounded intervals on N lanes, one interval a lane: the operations
// of dsp::Interval and the zero-exact series forms, each lane giving the bits
// the scalar operation gives.
//
// Two families of outward steps:
// - next_up and next_down are IEEE nextUp and nextDown for every value, as
//   dsp::next_up and dsp::next_down: NaN and the infinity in the step's
//   direction stay. The operations built on them (outward, add, sub, mul,
//   mul_nan_free, mul_point, series_add, series_mul) are the scalar ones
//   whatever the operands, whole-line results included.
// - up_finite and down_finite step the bit pattern and are right for finite
//   values only: a zero of either sign goes to the signed smallest number,
//   anything else moves one unit. On an infinity or a NaN they give a value
//   of no meaning (a NaN can come out a number), so a kernel that uses them,
//   or the _finite operations over them, either knows its values finite or
//   checks them (finite, clean) before it trusts a result.
// Always inlined into a kernel of its own target (see lanes.hpp); any
// thread; no alloc, no lock.
#include <cstdint>

#include "dsp/interval/interval.hpp"
#include "dsp/lanes/lanes.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvina::dsp::interval_lanes {

using lanes::F64;
using lanes::I64;
using lanes::Mask;

template <int N>
struct Intervals {
  F64<N> lo, hi;
};

template <int N>
CORVINA_LANE_INLINE Intervals<N> uniform(Interval v) noexcept {
  return {lanes::broadcast<N>(v.lo), lanes::broadcast<N>(v.hi)};
}

template <int N>
CORVINA_LANE_INLINE Intervals<N> zero() noexcept {
  return {F64<N>{}, F64<N>{}};
}

template <int N>
CORVINA_LANE_INLINE Intervals<N> whole_line() noexcept {
  return uniform<N>(Interval::whole_line());
}

// Intervals p[0 .. N - 1], lanes in the pair order of lanes::load_pairs.
template <int N>
CORVINA_LANE_INLINE Intervals<N> load(const Interval* p) noexcept {
  Intervals<N> v;
  lanes::load_pairs<N>(&p->lo, v.lo, v.hi);
  return v;
}

template <int N>
CORVINA_LANE_INLINE void store(Interval* p, const Intervals<N>& v) noexcept {
  lanes::store_pairs<N>(&p->lo, v.lo, v.hi);
}

// load and store with lane j holding interval p[j].
template <int N>
CORVINA_LANE_INLINE Intervals<N> load_in_order(const Interval* p) noexcept {
  const Intervals<N> v = load<N>(p);
  return {lanes::entry_order<N>(v.lo), lanes::entry_order<N>(v.hi)};
}

template <int N>
CORVINA_LANE_INLINE void store_in_order(Interval* p, const Intervals<N>& v) noexcept {
  store<N>(p, {lanes::pair_order<N>(v.lo), lanes::pair_order<N>(v.hi)});
}

// ---- masks ----------------------------------------------------------------

// Both ends zero, of either sign: the exact [0, 0].
template <int N>
CORVINA_LANE_INLINE Mask<N> is_zero(const Intervals<N>& v) noexcept {
  return lanes::equal(v.lo, F64<N>{}) & lanes::equal(v.hi, F64<N>{});
}

template <int N>
CORVINA_LANE_INLINE Mask<N> finite(const Intervals<N>& v) noexcept {
  return lanes::finite<N>(v.lo) & lanes::finite<N>(v.hi);
}

template <int N>
CORVINA_LANE_INLINE bool all_finite(const Intervals<N>& v) noexcept {
  return lanes::all(finite<N>(v));
}

// lo <= hi (false at a NaN end).
template <int N>
CORVINA_LANE_INLINE Mask<N> proper(const Intervals<N>& v) noexcept {
  return lanes::less_equal(v.lo, v.hi);
}

// Finite and proper: -max <= lo <= hi <= max.
template <int N>
CORVINA_LANE_INLINE Mask<N> clean(const Intervals<N>& v) noexcept {
  const F64<N> max = lanes::broadcast<N>(1.7976931348623157e308);
  return lanes::less_equal(-max, v.lo) & lanes::less_equal(v.hi, max) & lanes::less_equal(v.lo, v.hi);
}

template <int N>
CORVINA_LANE_INLINE Intervals<N> select(Mask<N> m, const Intervals<N>& a, const Intervals<N>& b) noexcept {
  return {lanes::select(m, a.lo, b.lo), lanes::select(m, a.hi, b.hi)};
}

// `v is [0, 0] ? a : b`, lane by lane.
template <int N>
CORVINA_LANE_INLINE Intervals<N> if_zero(const Intervals<N>& v, const Intervals<N>& a, const Intervals<N>& b) noexcept {
  return select<N>(is_zero<N>(v), a, b);
}

// ---- steps ----------------------------------------------------------------

template <int N>
CORVINA_LANE_INLINE F64<N> next_up(const F64<N>& x) noexcept {
  using lanes::select;
  const I64<N> b = lanes::bits<N>(x), one = lanes::broadcast_bits<N>(1);
  const I64<N> stepped = select(lanes::less(F64<N>{}, x), b + one, b - one);
  const I64<N> tiny = lanes::broadcast_bits<N>(1);  // +2^-1074
  const I64<N> moved = select(lanes::equal(x, F64<N>{}), tiny, stepped);
  return lanes::from_bits<N>(select(lanes::less(x, lanes::broadcast<N>(__builtin_inf())), moved, b));
}

template <int N>
CORVINA_LANE_INLINE F64<N> next_down(const F64<N>& x) noexcept {
  using lanes::select;
  const I64<N> b = lanes::bits<N>(x), one = lanes::broadcast_bits<N>(1);
  const I64<N> stepped = select(lanes::less(F64<N>{}, x), b - one, b + one);
  const I64<N> tiny = lanes::broadcast_bits<N>(static_cast<std::int64_t>(0x8000000000000001ULL));  // -2^-1074
  const I64<N> moved = select(lanes::equal(x, F64<N>{}), tiny, stepped);
  return lanes::from_bits<N>(select(lanes::less(lanes::broadcast<N>(-__builtin_inf()), x), moved, b));
}

namespace detail {
// The magnitude of a finite non-zero u grows by one unit where it is
// positive and shrinks by one where negative; +0 goes to +2^-1074.
template <int N>
CORVINA_LANE_INLINE F64<N> up_bits(const I64<N>& u) noexcept {
  return lanes::from_bits<N>(u + ((u >> 63) | 1));
}
}  // namespace detail

// next_up for finite v (adding +0 first makes -0 into +0).
template <int N>
CORVINA_LANE_INLINE F64<N> up_finite(const F64<N>& v) noexcept {
  return detail::up_bits<N>(lanes::bits<N>(v + 0.0));
}

// up_finite for a finite v that is never -0 (a sum of operands not both -0).
template <int N>
CORVINA_LANE_INLINE F64<N> up_finite_not_minus_zero(const F64<N>& v) noexcept {
  return detail::up_bits<N>(lanes::bits<N>(v));
}

// next_down for finite v: -next_up(-v), and 0 - v is -v + 0 in one step.
template <int N>
CORVINA_LANE_INLINE F64<N> down_finite(const F64<N>& v) noexcept {
  return -detail::up_bits<N>(lanes::bits<N>(0.0 - v));
}

// ---- outward-rounded operations for every operand -------------------------

// Interval::outward: the whole line unless upper >= lower.
template <int N>
CORVINA_LANE_INLINE Intervals<N> outward(const F64<N>& lower, const F64<N>& upper) noexcept {
  const Mask<N> ordered = lanes::less_equal(lower, upper);
  const Intervals<N> whole = whole_line<N>();
  return {lanes::select(ordered, next_down<N>(lower), whole.lo), lanes::select(ordered, next_up<N>(upper), whole.hi)};
}

template <int N>
CORVINA_LANE_INLINE Intervals<N> add(const Intervals<N>& x, const Intervals<N>& y) noexcept {
  return outward<N>(x.lo + y.lo, x.hi + y.hi);
}

template <int N>
CORVINA_LANE_INLINE Intervals<N> sub(const Intervals<N>& x, const Intervals<N>& y) noexcept {
  return outward<N>(x.lo - y.hi, x.hi - y.lo);
}

// The exact mirror.
template <int N>
CORVINA_LANE_INLINE Intervals<N> negate(const Intervals<N>& x) noexcept {
  return {-x.hi, -x.lo};
}

// The least and the greatest of four products in Interval::mul's pairing.
template <int N>
CORVINA_LANE_INLINE F64<N> least_of(const F64<N>& p1, const F64<N>& p2, const F64<N>& p3, const F64<N>& p4) noexcept {
  return lanes::min_of(lanes::min_of(p1, p2), lanes::min_of(p3, p4));
}

template <int N>
CORVINA_LANE_INLINE F64<N> greatest_of(const F64<N>& p1, const F64<N>& p2, const F64<N>& p3,
                                       const F64<N>& p4) noexcept {
  return lanes::max_of(lanes::max_of(p1, p2), lanes::max_of(p3, p4));
}

// Interval::mul where no product can be NaN (no end is NaN, and no zero end
// meets an infinite one).
template <int N>
CORVINA_LANE_INLINE Intervals<N> mul_nan_free(const Intervals<N>& x, const Intervals<N>& y) noexcept {
  const F64<N> p1 = x.lo * y.lo, p2 = x.lo * y.hi, p3 = x.hi * y.lo, p4 = x.hi * y.hi;
  return {next_down<N>(least_of<N>(p1, p2, p3, p4)), next_up<N>(greatest_of<N>(p1, p2, p3, p4))};
}

// Interval::mul: the whole line where a product is NaN.
template <int N>
CORVINA_LANE_INLINE Intervals<N> mul(const Intervals<N>& x, const Intervals<N>& y) noexcept {
  const F64<N> p1 = x.lo * y.lo, p2 = x.lo * y.hi, p3 = x.hi * y.lo, p4 = x.hi * y.hi;
  const Mask<N> numbers = lanes::equal(p1, p1) & lanes::equal(p2, p2) & lanes::equal(p3, p3) & lanes::equal(p4, p4);
  const Intervals<N> stepped{next_down<N>(least_of<N>(p1, p2, p3, p4)), next_up<N>(greatest_of<N>(p1, p2, p3, p4))};
  return select<N>(numbers, stepped, whole_line<N>());
}

// Interval::mul(point(x), v) for a finite x and lanes of finite ends: its
// four products are two, never NaN.
template <int N>
CORVINA_LANE_INLINE Intervals<N> mul_point(double x, const Intervals<N>& v) noexcept {
  const F64<N> p1 = x * v.lo, p2 = x * v.hi;
  return {next_down<N>(lanes::min_of(p1, p2)), next_up<N>(lanes::max_of(p1, p2))};
}

// series_interval_add: a [0, 0] operand gives the other one unrounded.
template <int N>
CORVINA_LANE_INLINE Intervals<N> series_add(const Intervals<N>& a, const Intervals<N>& b) noexcept {
  return if_zero<N>(a, b, if_zero<N>(b, a, add<N>(a, b)));
}

// series_interval_mul: a [0, 0] operand gives [0, 0].
template <int N>
CORVINA_LANE_INLINE Intervals<N> series_mul(const Intervals<N>& a, const Intervals<N>& b) noexcept {
  return select<N>(is_zero<N>(a) | is_zero<N>(b), zero<N>(), mul<N>(a, b));
}

// Interval::clamp_into(v, [lo, hi]) for lo <= hi, unrounded; -0 stays -0
// and a NaN end stays NaN, as there.
template <int N>
CORVINA_LANE_INLINE F64<N> clamp(const F64<N>& e, double lo, double hi) noexcept {
  const F64<N> l = lanes::broadcast<N>(lo), h = lanes::broadcast<N>(hi);
  const F64<N> raised = lanes::select(lanes::less(e, l), l, e);
  return lanes::select(lanes::less(h, raised), h, raised);
}

template <int N>
CORVINA_LANE_INLINE Intervals<N> clamp(const Intervals<N>& v, double lo, double hi) noexcept {
  return {clamp<N>(v.lo, lo, hi), clamp<N>(v.hi, lo, hi)};
}

// ---- outward-rounded operations for finite operands -----------------------
// The same bits as the forms above wherever every candidate end is finite
// and ordered; no check of either.

template <int N>
CORVINA_LANE_INLINE Intervals<N> outward_finite(const F64<N>& lower, const F64<N>& upper) noexcept {
  return {down_finite<N>(lower), up_finite<N>(upper)};
}

// outward_finite for candidates known to be finite and greater than zero:
// there a step is one unit on the bit pattern.
template <int N>
CORVINA_LANE_INLINE Intervals<N> outward_positive(const F64<N>& lower, const F64<N>& upper) noexcept {
  return {lanes::from_bits<N>(lanes::bits<N>(lower) - 1), lanes::from_bits<N>(lanes::bits<N>(upper) + 1)};
}

template <int N>
CORVINA_LANE_INLINE Intervals<N> add_finite(const Intervals<N>& a, const Intervals<N>& b) noexcept {
  return outward_finite<N>(a.lo + b.lo, a.hi + b.hi);
}

template <int N>
CORVINA_LANE_INLINE Intervals<N> sub_finite(const Intervals<N>& a, const Intervals<N>& b) noexcept {
  return outward_finite<N>(a.lo - b.hi, a.hi - b.lo);
}

// series_add of finite operands.
template <int N>
CORVINA_LANE_INLINE Intervals<N> series_add_finite(const Intervals<N>& a, const Intervals<N>& b) noexcept {
  return if_zero<N>(a, b, if_zero<N>(b, a, add_finite<N>(a, b)));
}

// Interval::mul of finite proper operands, no sign known.
template <int N>
CORVINA_LANE_INLINE Intervals<N> mul_finite(const Intervals<N>& a, const Intervals<N>& b) noexcept {
  const F64<N> p1 = a.lo * b.lo, p2 = a.lo * b.hi, p3 = a.hi * b.lo, p4 = a.hi * b.hi;
  return outward_finite<N>(least_of<N>(p1, p2, p3, p4), greatest_of<N>(p1, p2, p3, p4));
}

// On finite proper operands the rounded products order as the exact ones do
// (rounding is monotone), so where a sign is known two of the four find the
// least and two the greatest, as all four do; the ends then differ at most
// in the sign of a zero, which the outward step erases.

// mul_finite for b.lo >= 0: the least product has a.lo, the greatest a.hi.
template <int N>
CORVINA_LANE_INLINE Intervals<N> mul_right_nonnegative(const Intervals<N>& a, const Intervals<N>& b) noexcept {
  return outward_finite<N>(lanes::min_of(a.lo * b.lo, a.lo * b.hi), lanes::max_of(a.hi * b.lo, a.hi * b.hi));
}

// mul_finite for a.lo >= 0: the least product has b.lo, the greatest b.hi.
template <int N>
CORVINA_LANE_INLINE Intervals<N> mul_left_nonnegative(const Intervals<N>& a, const Intervals<N>& b) noexcept {
  return outward_finite<N>(lanes::min_of(a.lo * b.lo, a.hi * b.lo), lanes::max_of(a.lo * b.hi, a.hi * b.hi));
}

// mul_finite for a.lo >= 0 and b.lo >= 0.
template <int N>
CORVINA_LANE_INLINE Intervals<N> mul_nonnegative(const Intervals<N>& a, const Intervals<N>& b) noexcept {
  return outward_finite<N>(a.lo * b.lo, a.hi * b.hi);
}

// ---- lower ends held negated, for finite operands -------------------------
// For long chains of sums and of products by non-negative factors: with the
// lower end held as -lo every outward step is one up_finite, a negation
// fewer than down_finite, as -(a + b) = (-a) + (-b) and -(c·x) = c·(-x)
// exactly. The same bits as the _finite forms above on the same operands,
// and as unchecked.

template <int N>
struct Mirrored {
  F64<N> neg_lo, hi;
};

template <int N>
CORVINA_LANE_INLINE Mirrored<N> mirrored(const Intervals<N>& v) noexcept {
  return {-v.lo, v.hi};
}

template <int N>
CORVINA_LANE_INLINE Intervals<N> unmirrored(const Mirrored<N>& v) noexcept {
  return {-v.neg_lo, v.hi};
}

template <int N>
CORVINA_LANE_INLINE Mask<N> is_zero(const Mirrored<N>& v) noexcept {
  return lanes::equal(v.neg_lo, F64<N>{}) & lanes::equal(v.hi, F64<N>{});
}

// clean of the interval held (-hi <= -lo is lo <= hi).
template <int N>
CORVINA_LANE_INLINE Mask<N> clean(const Mirrored<N>& v) noexcept {
  return lanes::finite<N>(v.neg_lo) & lanes::finite<N>(v.hi) & lanes::less_equal(-v.hi, v.neg_lo);
}

// add_finite.
template <int N>
CORVINA_LANE_INLINE Mirrored<N> add_finite(const Mirrored<N>& a, const Mirrored<N>& b) noexcept {
  return {up_finite<N>(a.neg_lo + b.neg_lo), up_finite<N>(a.hi + b.hi)};
}

// mul_point for a finite x other than 0: the ends scale in place for x > 0
// and swap for x < 0.
template <int N>
CORVINA_LANE_INLINE Mirrored<N> mul_point_finite(double x, const Mirrored<N>& v) noexcept {
  if (x > 0.0) return {up_finite<N>(v.neg_lo * x), up_finite<N>(v.hi * x)};
  return {up_finite<N>(v.hi * -x), up_finite<N>(v.neg_lo * -x)};
}

// mul_left_nonnegative(c, v) for c.lo >= 0.
template <int N>
CORVINA_LANE_INLINE Mirrored<N> mul_left_nonnegative(const Intervals<N>& c, const Mirrored<N>& v) noexcept {
  return {up_finite<N>(lanes::max_of(c.hi * v.neg_lo, c.lo * v.neg_lo)),
          up_finite<N>(lanes::max_of(c.hi * v.hi, c.lo * v.hi))};
}

}  // namespace corvina::dsp::interval_lanes

#pragma GCC diagnostic pop
