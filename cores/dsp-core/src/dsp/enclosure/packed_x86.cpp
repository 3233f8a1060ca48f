// The vector paths of the packed enclosures: four intervals per group under
// AVX2, and the whole-FIR and side-by-side product forms also eight per group
// under AVX-512F (path byte 2; their slices end in groups of four). A group's
// lanes hold its intervals in the pair order of dsp/lanes (0, 2, 1, 3 for
// four); every operation is lane-wise, so the order never matters.
//
// The checked kernels test every candidate end before rounding; a group in
// which any lane meets a non-finite value or an improper candidate is redone
// from its unchanged inputs by the scalar step, so both paths give the same
// bits. The tap kernels trust a group only if every operand and every step's
// result was clean (finite and proper): each step's vector result then
// equals the scalar step's, because clean operands give no NaN product and
// ordered candidates, and a candidate that overflowed leaves a NaN or
// infinite end after its finite-only step (dsp/lanes/intervals.hpp) that the
// test of that step's result sees.
#include <cmath>

#include "dsp/enclosure/packed.hpp"
#include "dsp/lanes/intervals.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvina::dsp::packed_detail {

namespace {

namespace il = interval_lanes;
using il::Intervals, lanes::F64, lanes::Mask;

// The least and greatest of products in the order of the x86 minimum and
// maximum, (A < B ? A : B) and (A > B ? A : B): where one is NaN they give
// the second, which is what lets a NaN ride on to the test below.
template <int N>
CORVINA_LANE_INLINE F64<N> x86_min(const F64<N>& a, const F64<N>& b) noexcept {
  return lanes::min_of(b, a);
}

template <int N>
CORVINA_LANE_INLINE F64<N> x86_max(const F64<N>& a, const F64<N>& b) noexcept {
  return lanes::max_of(b, a);
}

// Candidate ends rounded outward; `ok` loses the lanes whose candidates are
// not finite and ordered or whose rounded ends are not finite.
template <int N>
CORVINA_LANE_INLINE Intervals<N> outward(const F64<N>& lo, const F64<N>& hi, Mask<N>& ok) noexcept {
  ok &= lanes::finite<N>(lo) & lanes::finite<N>(hi) & lanes::less_equal(lo, hi);
  const Intervals<N> r = il::outward_finite<N>(lo, hi);
  ok &= il::finite<N>(r);
  return r;
}

template <int N>
CORVINA_LANE_INLINE Intervals<N> add(const Intervals<N>& a, const Intervals<N>& b, Mask<N>& ok) noexcept {
  return outward<N>(a.lo + b.lo, a.hi + b.hi, ok);
}

// s * x with the four end products as the scalar path forms them.
template <int N>
CORVINA_LANE_INLINE Intervals<N> mul(const F64<N>& slo, const F64<N>& shi, const Intervals<N>& x,
                                     Mask<N>& ok) noexcept {
  const F64<N> p1 = slo * x.lo, p2 = slo * x.hi, p3 = x.lo * shi, p4 = x.hi * shi;
  return outward<N>(x86_min<N>(x86_min<N>(p1, p2), x86_min<N>(p3, p4)),
                    x86_max<N>(x86_max<N>(p1, p2), x86_max<N>(p3, p4)), ok);
}

bool finite_interval(Interval v) noexcept { return std::isfinite(v.lo) && std::isfinite(v.hi); }

// acc + s * x without the checks (see clean).
template <int N>
CORVINA_LANE_INLINE Intervals<N> enclose_unchecked(const Intervals<N>& acc, const F64<N>& slo, const F64<N>& shi,
                                                   const Intervals<N>& x) noexcept {
  const F64<N> p1 = slo * x.lo, p2 = slo * x.hi, p3 = x.lo * shi, p4 = x.hi * shi;
  const Intervals<N> p = il::outward_finite<N>(x86_min<N>(x86_min<N>(p1, p2), x86_min<N>(p3, p4)),
                                               x86_max<N>(x86_max<N>(p1, p2), x86_max<N>(p3, p4)));
  const Intervals<N> sum = il::add_finite<N>(acc, p);
  return il::select<N>(il::is_zero<N>(x), acc, il::select<N>(il::is_zero<N>(acc), p, sum));
}

// enclose_unchecked for 0 <= s.lo <= s.hi: with x proper, s.lo·x.lo and
// s.hi·x.lo hold the least product and s.lo·x.hi and s.hi·x.hi the
// greatest, so two comparisons find what four do.
template <int N>
CORVINA_LANE_INLINE Intervals<N> enclose_unchecked_nonnegative(const Intervals<N>& acc, const F64<N>& slo,
                                                               const F64<N>& shi, const Intervals<N>& x) noexcept {
  const F64<N> p1 = slo * x.lo, p2 = slo * x.hi, p3 = x.lo * shi, p4 = x.hi * shi;
  const Intervals<N> p = il::outward_finite<N>(x86_min<N>(p1, p3), x86_max<N>(p2, p4));
  const Intervals<N> sum = il::add_finite<N>(acc, p);
  return il::select<N>(il::is_zero<N>(x), acc, il::select<N>(il::is_zero<N>(acc), p, sum));
}

// h * (a + b) without the checks, [0, 0] where a + b is [0, 0]. A pair sum
// that overflows steps to a NaN end, and the minimum and maximum must carry
// it on for clean to see: q1 (from the lower end) goes second in the
// minimum and q2 (from the upper end) second in the maximum. Over NaN-free
// products the order changes at most the sign of a zero, which the step
// replaces.
template <int N>
CORVINA_LANE_INLINE Intervals<N> product_unchecked(const Intervals<N>& a, const Intervals<N>& b,
                                                   const F64<N>& h) noexcept {
  const Intervals<N> pair = il::add_finite<N>(a, b);
  const Intervals<N> u = il::select<N>(il::is_zero<N>(a), b, il::select<N>(il::is_zero<N>(b), a, pair));
  const F64<N> q1 = u.lo * h, q2 = u.hi * h;
  const Intervals<N> p = il::outward_finite<N>(x86_min<N>(q2, q1), x86_max<N>(q1, q2));
  return il::select<N>(il::is_zero<N>(u), il::zero<N>(), p);
}

template <int N>
CORVINA_LANE_INLINE Intervals<N> accumulate_unchecked(const Intervals<N>& y, const Intervals<N>& p) noexcept {
  const Intervals<N> sum = il::add_finite<N>(y, p);
  return il::select<N>(il::is_zero<N>(p), y, il::select<N>(il::is_zero<N>(y), p, sum));
}

// One Horner group with a multiplier per lane; false when it must be redone
// in scalar.
template <int N>
CORVINA_LANE_INLINE bool horner_group(const F64<N>& slo, const F64<N>& shi, const Mask<N>& s_zero, const Interval* c,
                                      Interval* y) noexcept {
  const Intervals<N> cv = il::load<N>(c);
  const Intervals<N> yv = il::load<N>(y);
  Mask<N> ok = il::finite<N>(cv) & il::finite<N>(yv);
  if (!lanes::all(ok)) return false;
  const Intervals<N> p = mul<N>(slo, shi, yv, ok);
  const Intervals<N> sum = add<N>(cv, p, ok);
  const Intervals<N> r = il::select<N>(s_zero | il::is_zero<N>(yv), cv, il::select<N>(il::is_zero<N>(cv), p, sum));
  ok &= il::finite<N>(r) & il::proper<N>(r);
  if (!lanes::all(ok)) return false;
  il::store<N>(y, r);
  return true;
}

// G groups of N sums from entry i through every tap; a group that met an
// unclean value is redone from its unchanged entries by the scalar step.
template <int N, std::size_t G>
CORVINA_LANE_INLINE void enclose_tap_groups(std::span<const Interval> taps, const Interval* const* x, Interval* acc,
                                            std::size_t i) noexcept {
  Intervals<N> a[G];
  Mask<N> ok[G];
#pragma GCC unroll 4
  for (std::size_t g = 0; g < G; ++g) a[g] = il::load<N>(acc + i + N * g), ok[g] = il::clean<N>(a[g]);
  for (std::size_t t = 0; t < taps.size(); ++t) {
    if (taps[t].is_zero()) continue;
    const F64<N> slo = lanes::broadcast<N>(taps[t].lo);
    const F64<N> shi = lanes::broadcast<N>(taps[t].hi);
    if (taps[t].lo >= 0.0 && taps[t].hi >= taps[t].lo) {
#pragma GCC unroll 4
      for (std::size_t g = 0; g < G; ++g) {
        const Intervals<N> xv = il::load<N>(x[t] + i + N * g);
        a[g] = enclose_unchecked_nonnegative<N>(a[g], slo, shi, xv);
        ok[g] &= il::clean<N>(xv) & il::clean<N>(a[g]);
      }
      continue;
    }
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) {
      const Intervals<N> xv = il::load<N>(x[t] + i + N * g);
      a[g] = enclose_unchecked<N>(a[g], slo, shi, xv);
      ok[g] &= il::clean<N>(xv) & il::clean<N>(a[g]);
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    const std::size_t first = i + N * g;
    if (lanes::all(ok[g])) {
      il::store<N>(acc + first, a[g]);
      continue;
    }
    for (std::size_t t = 0; t < taps.size(); ++t)
      if (!taps[t].is_zero())
        for (std::size_t k = first; k < first + N; ++k)
          acc[k] = PackedEnclosure::enclose_step(acc[k], taps[t], x[t][k]);
  }
}

template <int N, std::size_t G>
CORVINA_LANE_INLINE void symmetric_tap_groups(std::span<const double> h, const Interval* const* a,
                                              const Interval* const* b, Interval* y, std::size_t i) noexcept {
  Intervals<N> acc[G];
  Mask<N> ok[G];
#pragma GCC unroll 4
  for (std::size_t g = 0; g < G; ++g) acc[g] = il::load<N>(y + i + N * g), ok[g] = il::clean<N>(acc[g]);
  for (std::size_t t = 0; t < h.size(); ++t) {
    if (h[t] == 0.0) continue;
    const F64<N> hv = lanes::broadcast<N>(h[t]);
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) {
      const Intervals<N> av = il::load<N>(a[t] + i + N * g);
      const Intervals<N> bv = il::load<N>(b[t] + i + N * g);
      acc[g] = accumulate_unchecked<N>(acc[g], product_unchecked<N>(av, bv, hv));
      ok[g] &= il::clean<N>(av) & il::clean<N>(bv) & il::clean<N>(acc[g]);
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    const std::size_t first = i + N * g;
    if (lanes::all(ok[g])) {
      il::store<N>(y + first, acc[g]);
      continue;
    }
    for (std::size_t t = 0; t < h.size(); ++t)
      if (h[t] != 0.0)
        for (std::size_t k = first; k < first + N; ++k)
          y[k] = PackedEnclosure::symmetric_step(y[k], a[t][k], b[t][k], h[t]);
  }
}

// Groups of N side-by-side products from entry i on; returns where the
// groups end.
template <int N>
CORVINA_LANE_INLINE std::size_t symmetric_product_groups(std::span<const Interval> a, std::span<const Interval> b,
                                                         std::span<const double> h, std::span<Interval> p,
                                                         std::size_t i) noexcept {
  const std::size_t n = p.size();
  for (; i + N <= n; i += N) {
    const Intervals<N> av = il::load<N>(&a[i]);
    const Intervals<N> bv = il::load<N>(&b[i]);
    const F64<N> hv = lanes::load_in_pair_order<N>(&h[i]);
    const Intervals<N> r = product_unchecked<N>(av, bv, hv);
    if (lanes::all(lanes::finite<N>(hv) & il::clean<N>(r) & il::clean<N>(av) & il::clean<N>(bv))) {
      il::store<N>(&p[i], r);
      continue;
    }
    for (std::size_t k = i; k < i + N; ++k) p[k] = PackedEnclosure::symmetric_product(a[k], b[k], h[k]);
  }
  return i;
}

// Two groups side by side: each group's taps form one dependent chain.
constexpr std::size_t kTapGroups = 4;

}  // namespace

CORVINA_LANE_KERNEL_256 void enclose_avx2(std::span<const Interval> x, std::span<Interval> acc, Interval s) noexcept {
  const std::size_t n = x.size() < acc.size() ? x.size() : acc.size();
  if (!finite_interval(s)) return enclose_scalar(x.first(n), acc.first(n), s);
  const F64<4> slo = lanes::broadcast<4>(s.lo);
  const F64<4> shi = lanes::broadcast<4>(s.hi);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Intervals<4> xv = il::load<4>(&x[i]);
    const Mask<4> x_zero = il::is_zero<4>(xv);
    if (lanes::all(x_zero)) continue;
    const Intervals<4> av = il::load<4>(&acc[i]);
    Mask<4> ok = il::finite<4>(xv) & il::finite<4>(av);
    if (lanes::all(ok)) {
      const Intervals<4> p = mul<4>(slo, shi, xv, ok);
      const Intervals<4> sum = add<4>(av, p, ok);
      const Intervals<4> r = il::select<4>(x_zero, av, il::select<4>(il::is_zero<4>(av), p, sum));
      ok &= il::finite<4>(r) & il::proper<4>(r);
      if (lanes::all(ok)) {
        il::store<4>(&acc[i], r);
        continue;
      }
    }
    enclose_scalar(x.subspan(i, 4), acc.subspan(i, 4), s);
  }
  enclose_scalar(x.subspan(i, n - i), acc.subspan(i, n - i), s);
}

CORVINA_LANE_KERNEL_256 void horner_avx2(std::span<const Interval> c, std::span<Interval> y, Interval s) noexcept {
  const std::size_t n = c.size() < y.size() ? c.size() : y.size();
  if (!finite_interval(s)) return horner_scalar(c.first(n), y.first(n), s);
  const F64<4> slo = lanes::broadcast<4>(s.lo);
  const F64<4> shi = lanes::broadcast<4>(s.hi);
  const Mask<4> s_zero = lanes::broadcast_bits<4>(s.is_zero() ? -1 : 0);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    if (!horner_group<4>(slo, shi, s_zero, &c[i], &y[i])) horner_scalar(c.subspan(i, 4), y.subspan(i, 4), s);
  horner_scalar(c.subspan(i, n - i), y.subspan(i, n - i), s);
}

CORVINA_LANE_KERNEL_256 void horner_elementwise_avx2(std::span<const Interval> x, std::span<const Interval> c,
                                                     std::span<Interval> y) noexcept {
  std::size_t n = x.size() < c.size() ? x.size() : c.size();
  n = n < y.size() ? n : y.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Intervals<4> xv = il::load<4>(&x[i]);
    const bool vector_ok = il::all_finite<4>(xv) && horner_group<4>(xv.lo, xv.hi, il::is_zero<4>(xv), &c[i], &y[i]);
    if (!vector_ok)
      for (std::size_t k = i; k < i + 4; ++k) y[k] = PackedEnclosure::horner_step(c[k], x[k], y[k]);
  }
  for (; i < n; ++i) y[i] = PackedEnclosure::horner_step(c[i], x[i], y[i]);
}

CORVINA_LANE_KERNEL_256 void symmetric_avx2(std::span<const Interval> a, std::span<const Interval> b,
                                            std::span<Interval> y, double h) noexcept {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  n = n < y.size() ? n : y.size();
  if (!std::isfinite(h)) return symmetric_scalar(a.first(n), b.first(n), y.first(n), h);
  const F64<4> hv = lanes::broadcast<4>(h);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Intervals<4> av = il::load<4>(&a[i]);
    const Intervals<4> bv = il::load<4>(&b[i]);
    const Intervals<4> yv = il::load<4>(&y[i]);
    Mask<4> ok = il::finite<4>(av) & il::finite<4>(bv) & il::finite<4>(yv);
    ok &= il::proper<4>(av) & il::proper<4>(bv) & il::proper<4>(yv);
    if (lanes::all(ok)) {
      const Intervals<4> pair = add<4>(av, bv, ok);
      const Intervals<4> u = il::select<4>(il::is_zero<4>(av), bv, il::select<4>(il::is_zero<4>(bv), av, pair));
      const F64<4> q1 = u.lo * hv, q2 = u.hi * hv;
      const Intervals<4> p = outward<4>(x86_min<4>(q1, q2), x86_max<4>(q1, q2), ok);
      const Intervals<4> sum = add<4>(yv, p, ok);
      // A pair sum of [0, 0] gives the product [0, 0], which leaves y.
      const Intervals<4> r = il::select<4>(il::is_zero<4>(u), yv, il::select<4>(il::is_zero<4>(yv), p, sum));
      ok &= il::finite<4>(r) & il::proper<4>(r);
      if (lanes::all(ok)) {
        il::store<4>(&y[i], r);
        continue;
      }
    }
    symmetric_scalar(a.subspan(i, 4), b.subspan(i, 4), y.subspan(i, 4), h);
  }
  symmetric_scalar(a.subspan(i, n - i), b.subspan(i, n - i), y.subspan(i, n - i), h);
}

CORVINA_LANE_KERNEL_256 std::size_t enclose_taps_avx2(std::span<const Interval> taps, const Interval* const* x,
                                                      std::span<Interval> acc) noexcept {
  for (const Interval& s : taps)
    if (!finite_interval(s)) return 0;
  const std::size_t n = acc.size();
  std::size_t i = 0;
  for (; i + 4 * kTapGroups <= n; i += 4 * kTapGroups) enclose_tap_groups<4, kTapGroups>(taps, x, acc.data(), i);
  for (; i + 4 <= n; i += 4) enclose_tap_groups<4, 1>(taps, x, acc.data(), i);
  return i;
}

CORVINA_LANE_KERNEL_256 std::size_t symmetric_taps_avx2(std::span<const double> h, const Interval* const* a,
                                                        const Interval* const* b, std::span<Interval> y) noexcept {
  for (double c : h)
    if (!std::isfinite(c)) return 0;
  const std::size_t n = y.size();
  std::size_t i = 0;
  for (; i + 4 * kTapGroups <= n; i += 4 * kTapGroups) symmetric_tap_groups<4, kTapGroups>(h, a, b, y.data(), i);
  for (; i + 4 <= n; i += 4) symmetric_tap_groups<4, 1>(h, a, b, y.data(), i);
  return i;
}

CORVINA_LANE_KERNEL_256 std::size_t symmetric_products_avx2(std::span<const Interval> a, std::span<const Interval> b,
                                                            std::span<const double> h, std::span<Interval> p) noexcept {
  return symmetric_product_groups<4>(a, b, h, p, 0);
}

// The eight-lane forms take the same steps in the same order, so a lane's
// every value is the one a four-lane group computes for it.
CORVINA_LANE_KERNEL_512 std::size_t enclose_taps_avx512(std::span<const Interval> taps, const Interval* const* x,
                                                        std::span<Interval> acc) noexcept {
  for (const Interval& s : taps)
    if (!finite_interval(s)) return 0;
  const std::size_t n = acc.size();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) enclose_tap_groups<8, 4>(taps, x, acc.data(), i);
  for (; i + 16 <= n; i += 16) enclose_tap_groups<8, 2>(taps, x, acc.data(), i);
  for (; i + 8 <= n; i += 8) enclose_tap_groups<8, 1>(taps, x, acc.data(), i);
  for (; i + 4 <= n; i += 4) enclose_tap_groups<4, 1>(taps, x, acc.data(), i);
  return i;
}

CORVINA_LANE_KERNEL_512 std::size_t symmetric_taps_avx512(std::span<const double> h, const Interval* const* a,
                                                          const Interval* const* b, std::span<Interval> y) noexcept {
  for (double c : h)
    if (!std::isfinite(c)) return 0;
  const std::size_t n = y.size();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) symmetric_tap_groups<8, 4>(h, a, b, y.data(), i);
  for (; i + 16 <= n; i += 16) symmetric_tap_groups<8, 2>(h, a, b, y.data(), i);
  for (; i + 8 <= n; i += 8) symmetric_tap_groups<8, 1>(h, a, b, y.data(), i);
  for (; i + 4 <= n; i += 4) symmetric_tap_groups<4, 1>(h, a, b, y.data(), i);
  return i;
}

CORVINA_LANE_KERNEL_512 std::size_t symmetric_products_avx512(std::span<const Interval> a, std::span<const Interval> b,
                                                              std::span<const double> h,
                                                              std::span<Interval> p) noexcept {
  return symmetric_product_groups<4>(a, b, h, p, symmetric_product_groups<8>(a, b, h, p, 0));
}

}  // namespace corvina::dsp::packed_detail
