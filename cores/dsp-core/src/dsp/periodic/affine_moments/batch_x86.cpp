// The lane kernels of the batched packed path, for N pieces at once: four
// lanes under AVX2 and eight under AVX-512F, each run only where the
// processor has them (AffineMomentBatch::lane_path).
//
// Each operation below is the one the single-piece packed path performs, on
// finite proper operands, in the same order, with the same zero rules: an
// exact [0, 0] operand gives [0, 0] (product) or the other operand unrounded
// (sum), and every other result is the rounded candidate stepped one binary64
// number outward.
//
// No value here overflows: batch.cpp gives the lanes only cells whose
// coefficients are at most 2^1012 in magnitude, and positions, times and
// their powers stay within [-1, 35]. So every end is finite and the finite-
// only steps of dsp/lanes are the scalar steps. Only a weight can take a
// moment past the largest number; that product is probed before anything
// steps it again: probe += (lo + hi) * 0 turns NaN at an infinite or NaN
// end, and one outward step of a candidate that overflowed leaves such an
// end (the step of +inf is a NaN, that of -inf in a lower end too, and the
// other end of that interval then overflowed too).
#include <cstddef>
#include <cstdint>

#include "dsp/lanes/intervals.hpp"
#include "dsp/periodic/affine_moments/batch.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvina::dsp::affine_batch_detail {
namespace {

namespace il = interval_lanes;
using il::Intervals, lanes::F64, lanes::Mask;

template <int N>
CORVINA_LANE_INLINE void probe(F64<N>& p, const Intervals<N>& v) noexcept {
  p = p + (v.lo + v.hi) * 0.0;
}

// The inputs of the lanes; a lane past `count` repeats piece 0.
template <int N>
struct Lanes {
  Intervals<N> x0, x1, t0, t1;
  F64<N> c[8];
};

template <int N>
CORVINA_LANE_INLINE Lanes<N> gather(const AffinePiece* const* pieces, std::size_t count) noexcept {
  alignas(64) double v[8 + 8][N];
  for (std::size_t l = 0; l < N; ++l) {
    const AffinePiece& p = *pieces[l < count ? l : 0];
    const AffineSegment& s = p.segment;
    const double ends[8] = {s.x0.lo, s.x0.hi, s.x1.lo, s.x1.hi, s.t0.lo, s.t0.hi, s.t1.lo, s.t1.hi};
    for (std::size_t e = 0; e < 8; ++e) v[e][l] = ends[e];
    for (std::size_t j = 0; j < 8; ++j) v[8 + j][l] = p.cell->c[j];
  }
  Lanes<N> in;
  in.x0 = {lanes::load<N>(v[0]), lanes::load<N>(v[1])};
  in.x1 = {lanes::load<N>(v[2]), lanes::load<N>(v[3])};
  in.t0 = {lanes::load<N>(v[4]), lanes::load<N>(v[5])};
  in.t1 = {lanes::load<N>(v[6]), lanes::load<N>(v[7])};
  for (std::size_t j = 0; j < 8; ++j) in.c[j] = lanes::load<N>(v[8 + j]);
  return in;
}

// The moments out, each scaled by its lane's weight first when there are
// weights (series_interval_mul: [0, 0] where either is); a lane whose scaled
// moments overflow is left to be redone alone.
template <int N>
CORVINA_LANE_INLINE void scatter(Intervals<N> (&m)[8], const Interval* const* weights, std::size_t count,
                                 AffineMoments* const* out, std::uint8_t* simple) noexcept {
  F64<N> probed{};
  if (weights != nullptr) {
    alignas(64) double wlo[N], whi[N];
    for (std::size_t l = 0; l < N; ++l) {
      const Interval w = *weights[l < count ? l : 0];
      wlo[l] = w.lo;
      whi[l] = w.hi;
    }
    const Intervals<N> w{lanes::load<N>(wlo), lanes::load<N>(whi)};
    const Mask<N> w_zero = il::is_zero<N>(w);
    for (Intervals<N>& v : m) {
      v = il::select<N>(w_zero | il::is_zero<N>(v), il::zero<N>(), il::mul_finite<N>(w, v));
      probe<N>(probed, v);
    }
  }
  alignas(64) double lo[8][N], hi[8][N], p[N];
  for (std::size_t k = 0; k < 8; ++k) {
    lanes::store<N>(lo[k], m[k].lo);
    lanes::store<N>(hi[k], m[k].hi);
  }
  lanes::store<N>(p, probed);
  for (std::size_t l = 0; l < count; ++l) {
    simple[l] = p[l] == p[l] ? 1 : 0;
    if (simple[l] == 0) continue;
    AffineMoments& o = *out[l];
    o.enclosed = 1;
    for (std::size_t k = 0; k < 8; ++k) o.moments[k] = {lo[k][l], hi[k][l]};
  }
}

// Whether no lane has a coefficient or x0 of [0, 0]: then no value below is
// [0, 0] either (a stepped product or sum of such values never is), and the
// zero rules select nothing.
template <int N>
CORVINA_LANE_INLINE bool zero_free(const Lanes<N>& in) noexcept {
  Mask<N> zero = il::is_zero<N>(in.x0);
  for (const F64<N>& c : in.c) zero |= lanes::equal(c, F64<N>{});
  return !lanes::any(zero);
}

// The full sample: p composed with x0 + DX·t, then the moment rows.
template <int N, bool kZeroFree>
CORVINA_LANE_INLINE void full_moments(const AffineMomentTables& tables, const Lanes<N>& in,
                                      Intervals<N> (&moments)[8]) noexcept {
  const Intervals<N> dx = il::clamp<N>(il::sub_finite<N>(in.x1, in.x0), -1.0, 1.0);
  const Mask<N> x0_zero = il::is_zero<N>(in.x0);  // dx never is: an outward result
  const Intervals<N> zero = il::zero<N>();
  Intervals<N> q[8];
  for (Intervals<N>& v : q) v = zero;
  q[0] = {in.c[7], in.c[7]};
#pragma GCC unroll 8
  for (std::size_t degree = 0; degree < 7; ++degree) {
    Intervals<N> n[8];
    // n[m] = q[m - 1]·DX + q[m]·x0, as the composition adds them.
    Intervals<N> carried = zero;
#pragma GCC unroll 8
    for (std::size_t m = 0; m <= degree; ++m) {
      if constexpr (kZeroFree) {
        const Intervals<N> by_x0 = il::mul_right_nonnegative<N>(q[m], in.x0);
        n[m] = m == 0 ? by_x0 : il::add_finite<N>(carried, by_x0);
        carried = il::mul_finite<N>(q[m], dx);
      } else {
        const Mask<N> q_zero = il::is_zero<N>(q[m]);
        const Intervals<N> by_x0 = il::select<N>(q_zero | x0_zero, zero, il::mul_right_nonnegative<N>(q[m], in.x0));
        n[m] = m == 0 ? by_x0 : il::series_add_finite<N>(carried, by_x0);
        carried = il::select<N>(q_zero, zero, il::mul_finite<N>(q[m], dx));
      }
    }
    n[degree + 1] = carried;
    for (std::size_t m = 0; m <= degree + 1; ++m) q[m] = n[m];
    const F64<N> c = in.c[6 - degree];
    q[0] = kZeroFree ? il::add_finite<N>(q[0], {c, c}) : il::series_add_finite<N>(q[0], {c, c});
  }
  // The moments are [0, 0] until the first q_j that is not, in every row.
  for (Intervals<N>& v : moments) v = zero;
  Mask<N> none = il::is_zero<N>(zero);
#pragma GCC unroll 8
  for (std::size_t j = 0; j < 8; ++j) {
    const Mask<N> q_zero = il::is_zero<N>(q[j]);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) {
      const Intervals<N> p = il::mul_right_nonnegative<N>(q[j], il::uniform<N>(tables.rows[k][j]));
      if constexpr (kZeroFree)
        moments[k] = j == 0 ? p : il::add_finite<N>(moments[k], p);
      else
        moments[k] = il::select<N>(q_zero, moments[k], il::select<N>(none, p, il::add_finite<N>(moments[k], p)));
    }
    none &= q_zero;
  }
}

// Whether every row factor below is greater than zero, in every lane: with
// T and S at least 2^-60, C(7, k)·T^k·S^(7-k) is above 2^-421 after its nine
// downward steps, a normal number. Then each product of the rows has both
// operands above zero, so its least and greatest candidates are known, and
// every candidate is above zero.
template <int N>
CORVINA_LANE_INLINE bool positive_rows(const Intervals<N> (&t)[8], const Intervals<N> (&s)[8]) noexcept {
  const F64<N> least = lanes::broadcast<N>(0x1p-60);
  Mask<N> ok = lanes::less_equal(least, t[0].lo);
  for (std::size_t i = 0; i < 8; ++i) ok &= lanes::less_equal(least, t[i].lo) & lanes::less_equal(least, s[i].lo);
  return lanes::all(ok);
}

// C(7, k)·T^k·S^(7-k) at one node: where kPositive, the products of numbers
// above zero take their two candidates and the one-unit steps, the bits the
// general forms give there.
template <int N, bool kPositive>
CORVINA_LANE_INLINE void node_row(const Intervals<N>& t, const Intervals<N>& s, const F64<N> (&binomials)[8],
                                  Intervals<N> (&row)[8]) noexcept {
  const Intervals<N> one = il::uniform<N>({1.0, 1.0});
  Intervals<N> tk[8], sk[8];
  tk[0] = sk[0] = one;
#pragma GCC unroll 8
  for (std::size_t k = 1; k < 8; ++k) {
    if constexpr (kPositive) {
      tk[k] = il::outward_positive<N>(t.lo * tk[k - 1].lo, t.hi * tk[k - 1].hi);
      sk[k] = il::outward_positive<N>(s.lo * sk[k - 1].lo, s.hi * sk[k - 1].hi);
    } else {
      tk[k] = il::mul_left_nonnegative<N>(t, tk[k - 1]);
      sk[k] = il::mul_left_nonnegative<N>(s, sk[k - 1]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t k = 0; k < 8; ++k) {
    const F64<N> b = binomials[k];
    if constexpr (kPositive) {
      const Intervals<N> p = il::outward_positive<N>(tk[k].lo * sk[7 - k].lo, tk[k].hi * sk[7 - k].hi);
      row[k] = il::outward_positive<N>(b * p.lo, b * p.hi);
    } else {
      const Intervals<N> p = il::mul_finite<N>(tk[k], sk[7 - k]);
      row[k] = il::outward_finite<N>(b * p.lo, b * p.hi);
    }
  }
}

// Interval::add where the upper ends are never both -0: their sum is then
// never -0 and needs no +0 first.
template <int N>
CORVINA_LANE_INLINE Intervals<N> add_upper_nonzero(const Intervals<N>& a, const Intervals<N>& b) noexcept {
  return {il::down_finite<N>(a.lo + b.lo), il::up_finite_not_minus_zero<N>(a.hi + b.hi)};
}

// How the terms f·row are formed: rows of either sign (four products), rows
// above zero (two products of the four), or rows above zero and every end of
// f at least 2^-100 from zero, where each end's product is picked by the
// sign of f's end and no candidate is zero (each is above 2^-521 in
// magnitude, so no term's upper end is -0 either).
enum class Terms { General, PositiveRows, Sized };

template <int N>
CORVINA_LANE_INLINE bool sized(const Intervals<N> (&f)[8]) noexcept {
  // On the magnitudes' bit patterns.
  const Mask<N> least = lanes::broadcast_bits<N>(0x39b0000000000000LL);  // 2^-100
  const Mask<N> magnitude = lanes::broadcast_bits<N>(0x7fffffffffffffffLL);
  Mask<N> small{};
  for (const Intervals<N>& v : f)
    small |=
        lanes::less(lanes::bits<N>(v.lo) & magnitude, least) | lanes::less(lanes::bits<N>(v.hi) & magnitude, least);
  return !lanes::any(small);
}

// Where Sized, each end of a term has the sign of f's end (the rows are above
// zero), so its outward unit is known once per node: -1 where that end is
// negative, 1 elsewhere, as down_finite and up_finite step there.
template <int N, Terms kTerms>
CORVINA_LANE_INLINE Intervals<N> term_of(const Intervals<N>& f, const Mask<N>& lo_negative, const Mask<N>& hi_negative,
                                         const Intervals<N>& r) noexcept {
  if constexpr (kTerms == Terms::Sized)
    return {lanes::from_bits<N>(lanes::bits<N>(f.lo * lanes::select(lo_negative, r.hi, r.lo)) - (lo_negative | 1)),
            lanes::from_bits<N>(lanes::bits<N>(f.hi * lanes::select(hi_negative, r.lo, r.hi)) + (hi_negative | 1))};
  else if constexpr (kTerms == Terms::PositiveRows)
    return il::mul_right_nonnegative<N>(f, r);
  else
    return il::mul_finite<N>(f, r);
}

// The accumulators from the first node's terms on, the others added in node
// order; each node's rows are formed where they are used.
template <int N, Terms kTerms>
CORVINA_LANE_INLINE void node_sums(const Intervals<N> (&f)[8], const Intervals<N> (&t)[8], const Intervals<N> (&s)[8],
                                   Intervals<N> (&acc)[8]) noexcept {
  F64<N> binomials[8];
  for (std::size_t k = 0; k < 8; ++k) binomials[k] = lanes::broadcast<N>(BINOMIAL7[k]);
#pragma GCC unroll 1
  for (std::size_t i = 0; i < 8; ++i) {
    Intervals<N> row[8];
    node_row<N, kTerms != Terms::General>(t[i], s[i], binomials, row);
    const Mask<N> lo_negative = lanes::less(f[i].lo, F64<N>{}), hi_negative = lanes::less(f[i].hi, F64<N>{});
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) {
      const Intervals<N> term = term_of<N, kTerms>(f[i], lo_negative, hi_negative, row[k]);
      if (i == 0)
        acc[k] = term;
      else
        acc[k] = kTerms == Terms::Sized ? add_upper_nonzero<N>(acc[k], term) : il::add_finite<N>(acc[k], term);
    }
  }
}

// The partial sample: the Gauss-8 rule over [t0, t1] with the nodes mapped
// into x and t, each node's contribution added row by row.
//
// Which values can be exactly [0, 0]: x0 and t0, y (zero coefficients), so
// f, and the accumulators before their first term. Never dx (an outward
// result), x (its upper end is stepped up from at least x0.hi - x0.lo, as
// dx.hi >= -x0.lo and the nodes lie in (0, 1)), t, s, their powers or the
// row factors (dt.hi > 0 because t0.lo <= t1.hi, so every upper end there is
// stepped up from a candidate >= 0).
template <int N, bool kZeroFree>
CORVINA_LANE_INLINE void partial_moments(const AffineMomentTables& tables, const Lanes<N>& in,
                                         Intervals<N> (&moments)[8]) noexcept {
  const Intervals<N> dx = il::clamp<N>(il::sub_finite<N>(in.x1, in.x0), -1.0, 1.0);
  const Intervals<N> dt = il::clamp<N>(il::sub_finite<N>(in.t1, in.t0), 0.0, 1.0);
  const Mask<N> x0_zero = il::is_zero<N>(in.x0);
  const Mask<N> t0_zero = il::is_zero<N>(in.t0);
  const Intervals<N> zero = il::zero<N>();
  Mask<N> c_zero[8];
  for (std::size_t j = 0; j < 8; ++j) c_zero[j] = lanes::equal(in.c[j], F64<N>{});
  // The nodes' values side by side, so that the eight Horner chains and the
  // sixteen power chains overlap; only the accumulators keep the node order.
  Intervals<N> x[8], t[8], s[8];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 8; ++i) {
    const Intervals<N> node = il::uniform<N>(tables.nodes[i]);
    // AffineMomentPacked::map_node_to_unit for x and for t.
    const Intervals<N> px = il::mul_right_nonnegative<N>(dx, node);
    const Intervals<N> x_sum = il::outward_finite<N>(in.x0.lo + px.lo, in.x0.hi + px.hi);
    x[i] = il::clamp<N>(kZeroFree ? x_sum : il::select<N>(x0_zero, px, x_sum), 0.0, 1.0);
    const Intervals<N> pt = il::mul_nonnegative<N>(dt, node);
    t[i] =
        il::clamp<N>(il::select<N>(t0_zero, pt, il::outward_finite<N>(in.t0.lo + pt.lo, in.t0.hi + pt.hi)), 0.0, 1.0);
    s[i] = il::clamp<N>(il::outward_finite<N>(1.0 - t[i].hi, 1.0 - t[i].lo), 0.0, 1.0);
  }
  // Horner at x: y = c_j + x·y, c_j alone where y is [0, 0]. y is [0, 0]
  // exactly while every coefficient above c_j is 0 (a stepped product never
  // is), the same at every node.
  Intervals<N> y[8];
  for (Intervals<N>& v : y) v = {in.c[7], in.c[7]};
  Mask<N> y_zero = c_zero[7];
#pragma GCC unroll 8
  for (int j = 6; j >= 0; --j) {
    const F64<N> c = in.c[j];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) {
      const Intervals<N> p = il::mul_left_nonnegative<N>(x[i], y[i]);
      // Where kZeroFree, c is never zero, so c + p.hi is never -0.
      const Intervals<N> stepped =
          kZeroFree ? Intervals<N>{il::down_finite<N>(c + p.lo), il::up_finite_not_minus_zero<N>(c + p.hi)}
                    : il::outward_finite<N>(c + p.lo, c + p.hi);
      y[i] = kZeroFree ? stepped : il::select<N>(y_zero, Intervals<N>{c, c}, il::select<N>(c_zero[j], p, stepped));
    }
    y_zero &= c_zero[j];
  }
  // Where y is [0, 0] (a silent cell, at every node) f would be too and add
  // nothing: the moments are [0, 0] there, whatever these lanes sum. Elsewhere
  // the first node's terms start the accumulators (a stepped term is never
  // [0, 0]) and the others add in node order.
  Intervals<N> f[8], acc[8];
  for (std::size_t i = 0; i < 8; ++i) f[i] = il::mul_left_nonnegative<N>(il::uniform<N>(tables.weights[i]), y[i]);
  if (!positive_rows<N>(t, s))
    node_sums<N, Terms::General>(f, t, s, acc);
  else if (sized<N>(f))
    node_sums<N, Terms::Sized>(f, t, s, acc);
  else
    node_sums<N, Terms::PositiveRows>(f, t, s, acc);
#pragma GCC unroll 8
  for (std::size_t k = 0; k < 8; ++k) {
    const Intervals<N> m = il::mul_right_nonnegative<N>(acc[k], dt);
    moments[k] = kZeroFree ? m : il::select<N>(y_zero, zero, m);
  }
}

// One group of pieces: gathered, integrated (in the form without the zero
// tests where no lane has a zero end), scattered.
template <int N, bool kPartial>
CORVINA_LANE_INLINE void piece_lanes(const AffineMomentTables& tables, const AffinePiece* const* pieces,
                                     const Interval* const* weights, std::size_t count, AffineMoments* const* out,
                                     std::uint8_t* simple) noexcept {
  const Lanes<N> in = gather<N>(pieces, count);
  Intervals<N> moments[8];
  const bool no_zero = zero_free<N>(in);
  if constexpr (kPartial)
    no_zero ? partial_moments<N, true>(tables, in, moments) : partial_moments<N, false>(tables, in, moments);
  else
    no_zero ? full_moments<N, true>(tables, in, moments) : full_moments<N, false>(tables, in, moments);
  scatter<N>(moments, weights, count, out, simple);
}

}  // namespace

CORVINA_LANE_KERNEL_256 void full_lanes4(const AffineMomentTables& tables, const AffinePiece* const* pieces,
                                         const Interval* const* weights, std::size_t count, AffineMoments* const* out,
                                         std::uint8_t* simple) noexcept {
  piece_lanes<4, false>(tables, pieces, weights, count, out, simple);
}

CORVINA_LANE_KERNEL_256 void partial_lanes4(const AffineMomentTables& tables, const AffinePiece* const* pieces,
                                            const Interval* const* weights, std::size_t count,
                                            AffineMoments* const* out, std::uint8_t* simple) noexcept {
  piece_lanes<4, true>(tables, pieces, weights, count, out, simple);
}

CORVINA_LANE_KERNEL_512 void full_lanes8(const AffineMomentTables& tables, const AffinePiece* const* pieces,
                                         const Interval* const* weights, std::size_t count, AffineMoments* const* out,
                                         std::uint8_t* simple) noexcept {
  piece_lanes<8, false>(tables, pieces, weights, count, out, simple);
}

CORVINA_LANE_KERNEL_512 void partial_lanes8(const AffineMomentTables& tables, const AffinePiece* const* pieces,
                                            const Interval* const* weights, std::size_t count,
                                            AffineMoments* const* out, std::uint8_t* simple) noexcept {
  piece_lanes<8, true>(tables, pieces, weights, count, out, simple);
}

}  // namespace corvina::dsp::affine_batch_detail
