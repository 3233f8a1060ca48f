/*
 * Encloses the sine and cosine of 2πx for x in [a, b], with x counted in turns. The left end a is
 * reduced to the nearest quarter turn; the exact quarter values or a Taylor series give the pair
 * there, a quadrant rotation undoes the reduction, and the result is widened by 2π times the
 * interval's width. The batch entry gathers the lanes that need the series, runs them together in
 * AVX2 registers and scatters the results back. A lane that fails a check there is repeated by the
 * scalar series.
 */
#include "dsp/spectral_proof/trig.hpp"

#include <immintrin.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "sync/fatal.hpp"

namespace corvina::dsp::spectral_proof {
namespace {

// Sine and cosine at 0, 1, 2 and 3 quarter turns, where they are exact and need no series.
constexpr double kQuarterSin[4] = {0.0, 1.0, 0.0, -1.0};
constexpr double kQuarterCos[4] = {1.0, 0.0, -1.0, 0.0};

// Sine and cosine cannot leave [-1, 1], so the cut drops no possible value.
Interval clamp_unit(Interval v) noexcept { return Interval::clamp_into(v, {-1.0, 1.0}); }

Interval two_pi(const PiInterval& pi) noexcept {
  return Interval::outward(pi.value.lo + pi.value.lo, pi.value.hi + pi.value.hi);
}

// (t × x2) / d with both roundings outward.
Interval next_term(Interval t, Interval x2, double d) noexcept {
  const Interval p = Interval::mul(t, x2);
  return {next_down(p.lo / d), next_up(p.hi / d)};
}

bool finite_ordered(Interval v) noexcept { return std::isfinite(v.lo) && std::isfinite(v.hi) && v.lo <= v.hi; }

// Negation swaps the ends and is exact, so a rotation adds no width.
Interval checked_neg(Interval v) noexcept {
  if (!finite_ordered(v)) sync::fatal("internal error: entered unreachable code: quadrant rotation of a non-finite enclosure");
  return {-v.hi, -v.lo};
}

Interval checked(Interval v) noexcept {
  if (!finite_ordered(v)) sync::fatal("internal error: entered unreachable code: quadrant rotation of a non-finite enclosure");
  return v;
}

double magnitude_of(Interval v) noexcept {
  const double l = std::fabs(v.lo), h = std::fabs(v.hi);
  return l > h ? l : h;
}

// The remainder is added on both sides because just its magnitude is used, not its sign.
Interval remainder_widened(Interval sum, double r) noexcept {
  return clamp_unit(Interval::outward(sum.lo - r, sum.hi + r));
}

}  // namespace

PiInterval pi_interval() noexcept { return dsp::pi_interval(); }

std::pair<Interval, Interval> sin_cos_series(Interval theta) noexcept {
  // The square is taken of |θ|, not of θ times itself: for [-0.2, 0.1] this gives [0, 0.04]
  // instead of a range with a negative lower end.
  Interval mag;
  if (theta.lo >= 0.0)
    mag = theta;
  else if (theta.hi <= 0.0)
    mag = {-theta.hi, -theta.lo};
  else
    mag = {0.0, -theta.lo > theta.hi ? -theta.lo : theta.hi};
  // The upper cut at 1 is sound only for |θ| up to 1. The reduction leaves at most an eighth of a
  // turn, about 0.785, whose square is about 0.617.
  const Interval x2 = Interval::clamp_into(Interval::mul(mag, mag), {0.0, 1.0});
  // ts and tc hold the current term, ss and sc the partial sums; the first terms are θ and 1.
  Interval ts = theta, ss = theta, tc{1.0, 1.0}, sc{1.0, 1.0};
  for (int i = 3; i <= 31; i += 2) {
    // Each pass extends the factorial by two factors: i = 3 divides by 6 for the sine and by 2 for
    // the cosine, and i = 31 ends at θ^31/31! and θ^30/30!.
    ts = next_term(ts, x2, static_cast<double>(i * (i - 1)));
    if (!std::isfinite(ts.lo) || !std::isfinite(ts.hi))
      sync::fatal("internal error: entered unreachable code: sine series term is not finite");
    ss = Interval::sub(ss, ts);
    // Negating the term after subtracting it alternates the signs: θ - θ³/6 is followed by +
    // θ^5/120.
    ts = {-ts.hi, -ts.lo};
    tc = next_term(tc, x2, static_cast<double>((i - 1) * (i - 2)));
    if (!std::isfinite(tc.lo) || !std::isfinite(tc.hi))
      sync::fatal("internal error: entered unreachable code: cosine series term is not finite");
    sc = Interval::sub(sc, tc);
    tc = {-tc.hi, -tc.lo};
  }
  // |θ|^33/33! and |θ|^32/32! bound what the partial sums leave out.
  const Interval rs = next_term(ts, x2, 1056.0);
  // 1056 is 33 · 32 and 992 is 32 · 31, the next divisors of the same recurrence.
  const Interval rc = next_term(tc, x2, 992.0);
  if (!finite_ordered(rs) || !finite_ordered(rc))
    sync::fatal("internal error: entered unreachable code: series remainder is not finite");
  return {remainder_widened(ss, magnitude_of(rs)), remainder_widened(sc, magnitude_of(rc))};
}

std::pair<Interval, Interval> rotate_quadrant(std::pair<Interval, Interval> sc, std::int32_t q) noexcept {
  const auto [s, c] = sc;
  // The mask also maps negative quarters: q = -1 becomes 3, giving sin = -c and cos = s, and q = 4
  // or -4 becomes 0.
  switch (q & 3) {
    case 0:
      return {s, c};
    case 1:
      return {checked(c), checked_neg(s)};
    case 2:
      return {checked_neg(s), checked_neg(c)};
    default:
      return {checked_neg(c), checked(s)};
  }
}

namespace {

// The reduction of sin_cos_enclosure: either the pair at a (exact quarter
// turns), an angle whose series gives it, or nothing (invalid).
struct Reduced {
  enum Kind : std::uint8_t { Invalid, Exact, Series } kind = Invalid;
  std::int32_t q = 0;
  // The pair is filled in for Exact and theta for Series; the other stays at its default.
  Interval sin_a{}, cos_a{};
  Interval theta{};
};

// Reduces a alone; b is just checked for finiteness here and enters later through the width.
Reduced reduce(double a, double b) noexcept {
  Reduced out;
  if (!std::isfinite(a) || !std::isfinite(b)) return out;
  // Whole turns drop out because both functions repeat after one turn.
  const double f = a - std::trunc(a);
  const double q4 = std::round(4.0 * f);
  out.q = static_cast<std::int32_t>(q4);  // |4f| < 4: always in range
  // Multiples of 0.25 are exact in binary, so plain equality is reliable: f = 0.75 gives q = 3,
  // sine -1 and cosine 0.
  if (f == out.q * 0.25) {
    out.kind = Reduced::Exact;
    out.sin_a = Interval::point(kQuarterSin[out.q & 3]);
    out.cos_a = Interval::point(kQuarterCos[out.q & 3]);
    return out;
  }
  // For f = 0.3, 4f = 1.2 rounds to q = 1, leaving r of about 0.05 and θ of about 0.314.
  const double r = f - out.q * 0.25;
  const PiInterval pi = pi_interval();
  // The kind is set after this test, so without an enclosure of π the result stays Invalid.
  if (pi.present != 1) return out;
  out.kind = Reduced::Series;
  out.theta = Interval::mul({next_down(r), next_up(r)}, two_pi(pi));
  return out;
}

// The Lipschitz widening by the width of [a, b].
SinCosEnclosure widened(double a, double b, Interval sin_a, Interval cos_a) noexcept {
  SinCosEnclosure out;
  if (b == a) {
    out = {1, sin_a, cos_a};
    return out;
  }
  // Rounded up so that the width is not underestimated.
  const double w = next_up(b - a);
  // From a quarter turn on, the slope bound would exceed 1.57 on each side, so the full range is
  // returned without using π.
  if (!std::isfinite(w) || w >= 0.25) {
    out = {1, {-1.0, 1.0}, {-1.0, 1.0}};
    return out;
  }
  const PiInterval pi = pi_interval();
  if (pi.present != 1) return out;
  const Interval tp = two_pi(pi);
  // Neither function changes faster than 2π per turn: a width of 0.01 turns widens each side by
  // about 0.063.
  const double lo = tp.lo * w, hi = tp.hi * w;
  const double l = next_up(lo > hi ? lo : hi);
  // An input such as a = 0.2, b = 0.1 ends here: its width is negative, so the default enclosure
  // is returned.
  if (!std::isfinite(l) || l < 0.0) return out;
  out = {1, clamp_unit(Interval::add(sin_a, {-l, l})), clamp_unit(Interval::add(cos_a, {-l, l}))};
  return out;
}

// Enables AVX2 for single functions; running one needs a processor that has it.
#define AVX2 __attribute__((target("avx2")))

struct Ends4 {
  __m256d lo, hi;
};

// next_down and next_up of finite lanes; the callers check what they keep.
AVX2 inline __m256d step4(__m256d v, bool up) noexcept {
  // Doubles of one sign are ordered like their bit patterns, so adding one to the bits moves away
  // from zero and subtracting one moves towards it.
  const __m256i bits = _mm256_castpd_si256(v);
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256d zero = _mm256_setzero_pd();
  // Lanes that must move towards zero: negative ones when stepping up, positive ones when stepping
  // down.
  const __m256d shrink = _mm256_cmp_pd(v, zero, up ? _CMP_LT_OQ : _CMP_GT_OQ);
  const __m256i stepped =
      _mm256_blendv_epi8(_mm256_add_epi64(bits, one), _mm256_sub_epi64(bits, one), _mm256_castpd_si256(shrink));
  // Zero needs its own case, since its neighbours are the smallest subnormals and the sign depends
  // on the direction, not on the bits.
  const double at_zero = up ? std::numeric_limits<double>::denorm_min() : -std::numeric_limits<double>::denorm_min();
  return _mm256_blendv_pd(_mm256_castsi256_pd(stepped), _mm256_set1_pd(at_zero), _mm256_cmp_pd(v, zero, _CMP_EQ_OQ));
}

// The ordered comparison is false for NaN, and infinity exceeds the largest double, so both clear
// the lane.
AVX2 inline __m256d finite4(__m256d v) noexcept {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
  return _mm256_cmp_pd(magnitude, _mm256_set1_pd(std::numeric_limits<double>::max()), _CMP_LE_OQ);
}

// next_term lane by lane.
AVX2 inline Ends4 next_term4(Ends4 t, Ends4 x2, __m256d d) noexcept {
  // The term may be negative or straddle zero, so the extremes are sought among all four end
  // products.
  const __m256d p1 = _mm256_mul_pd(t.lo, x2.lo), p2 = _mm256_mul_pd(t.lo, x2.hi);
  const __m256d p3 = _mm256_mul_pd(t.hi, x2.lo), p4 = _mm256_mul_pd(t.hi, x2.hi);
  const __m256d lo = step4(_mm256_min_pd(_mm256_min_pd(p1, p2), _mm256_min_pd(p3, p4)), false);
  const __m256d hi = step4(_mm256_max_pd(_mm256_max_pd(p1, p2), _mm256_max_pd(p3, p4)), true);
  return {step4(_mm256_div_pd(lo, d), false), step4(_mm256_div_pd(hi, d), true)};
}

// Interval::sub lane by lane; `ok` loses the lanes whose candidates are not
// finite and ordered.
AVX2 inline Ends4 sub4(Ends4 x, Ends4 y, __m256d& ok) noexcept {
  const __m256d lo = _mm256_sub_pd(x.lo, y.hi), hi = _mm256_sub_pd(x.hi, y.lo);
  ok = _mm256_and_pd(ok, _mm256_and_pd(_mm256_and_pd(finite4(lo), finite4(hi)), _mm256_cmp_pd(hi, lo, _CMP_GE_OQ)));
  return {step4(lo, false), step4(hi, true)};
}

AVX2 inline Ends4 neg4(Ends4 x) noexcept {
  const __m256d sign = _mm256_set1_pd(-0.0);
  return {_mm256_xor_pd(x.hi, sign), _mm256_xor_pd(x.lo, sign)};
}

}  // namespace

// Every term, sum and remainder of a kept lane is checked finite (and the
// products and quotients behind them are then finite too), so each lane's
// steps are the scalar ones; a lane that fails is redone by the scalar
// series, which reports the failure as it always has.
AVX2 void sin_cos_series4(const Interval* theta, std::size_t n, std::pair<Interval, Interval>* out) noexcept {
  // At most four angles fit; lanes from n on stay zero and are not written to out.
  alignas(32) double tlo[4] = {0.0, 0.0, 0.0, 0.0}, thi[4] = {0.0, 0.0, 0.0, 0.0};
  alignas(32) double xlo[4] = {0.0, 0.0, 0.0, 0.0}, xhi[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t l = 0; l < n; ++l) {
    const Interval t = theta[l];
    Interval mag;
    if (t.lo >= 0.0)
      mag = t;
    else if (t.hi <= 0.0)
      mag = {-t.hi, -t.lo};
    else
      mag = {0.0, -t.lo > t.hi ? -t.lo : t.hi};
    const Interval x2 = Interval::clamp_into(Interval::mul(mag, mag), {0.0, 1.0});
    tlo[l] = t.lo, thi[l] = t.hi, xlo[l] = x2.lo, xhi[l] = x2.hi;
  }
  const Ends4 x2{_mm256_load_pd(xlo), _mm256_load_pd(xhi)};
  Ends4 ts{_mm256_load_pd(tlo), _mm256_load_pd(thi)};
  Ends4 ss = ts;
  const __m256d one = _mm256_set1_pd(1.0);
  Ends4 tc{one, one}, sc{one, one};
  // The mask is narrowed by AND alone, so a lane that fails once stays out for the rest of the
  // series.
  __m256d ok = _mm256_and_pd(_mm256_and_pd(finite4(ts.lo), finite4(ts.hi)), _mm256_and_pd(finite4(x2.lo), finite4(x2.hi)));
  for (int i = 3; i <= 31; i += 2) {
    ts = next_term4(ts, x2, _mm256_set1_pd(static_cast<double>(i * (i - 1))));
    ok = _mm256_and_pd(ok, _mm256_and_pd(finite4(ts.lo), finite4(ts.hi)));
    ss = sub4(ss, ts, ok);
    ts = neg4(ts);
    tc = next_term4(tc, x2, _mm256_set1_pd(static_cast<double>((i - 1) * (i - 2))));
    ok = _mm256_and_pd(ok, _mm256_and_pd(finite4(tc.lo), finite4(tc.hi)));
    sc = sub4(sc, tc, ok);
    tc = neg4(tc);
  }
  const Ends4 rs = next_term4(ts, x2, _mm256_set1_pd(1056.0));
  const Ends4 rc = next_term4(tc, x2, _mm256_set1_pd(992.0));
  ok = _mm256_and_pd(ok, _mm256_and_pd(_mm256_and_pd(finite4(rs.lo), finite4(rs.hi)),
                                       _mm256_and_pd(finite4(rc.lo), finite4(rc.hi))));
  ok = _mm256_and_pd(ok, _mm256_and_pd(_mm256_cmp_pd(rs.hi, rs.lo, _CMP_GE_OQ), _mm256_cmp_pd(rc.hi, rc.lo, _CMP_GE_OQ)));
  // Rows 0 to 3 hold the ends of the sine and cosine sums, rows 4 to 7 those of their remainders;
  // the second index is the lane.
  alignas(32) double v[8][4];
  _mm256_store_pd(v[0], ss.lo), _mm256_store_pd(v[1], ss.hi), _mm256_store_pd(v[2], sc.lo), _mm256_store_pd(v[3], sc.hi);
  _mm256_store_pd(v[4], rs.lo), _mm256_store_pd(v[5], rs.hi), _mm256_store_pd(v[6], rc.lo), _mm256_store_pd(v[7], rc.hi);
  const int kept = _mm256_movemask_pd(ok);
  for (std::size_t l = 0; l < n; ++l) {
    // Bit l of the mask belongs to lane l.
    if (!(kept & (1 << l))) {
      out[l] = sin_cos_series(theta[l]);
      continue;
    }
    out[l] = {remainder_widened({v[0][l], v[1][l]}, magnitude_of({v[4][l], v[5][l]})),
              remainder_widened({v[2][l], v[3][l]}, magnitude_of({v[6][l], v[7][l]}))};
  }
}

// For a = b = 0.3 the series gives about 0.309 and 0.951 at the reduced angle; the rotation by q =
// 1 turns them into sine 0.951 and cosine -0.309, and no widening follows.
SinCosEnclosure sin_cos_enclosure(double a, double b) noexcept {
  const Reduced r = reduce(a, b);
  if (r.kind == Reduced::Invalid) return {};
  if (r.kind == Reduced::Exact) return widened(a, b, r.sin_a, r.cos_a);
  const auto [sin_a, cos_a] = rotate_quadrant(sin_cos_series(r.theta), r.q);
  return widened(a, b, sin_a, cos_a);
}

// n must not exceed 4, the size of the local arrays.
void sin_cos_enclosures4(const double* a, const double* b, std::size_t n, SinCosEnclosure* out) noexcept {
  Reduced r[4];
  Interval theta[4];
  std::size_t lane[4];
  std::size_t series = 0;
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = reduce(a[i], b[i]);
    // Series angles are packed without gaps: if lanes 0 and 2 need the series, they take slots 0
    // and 1, and lane records {0, 2}.
    if (r[i].kind == Reduced::Series) theta[series] = r[i].theta, lane[series++] = i;
  }
  // One angle alone goes faster through the scalar series.
  std::pair<Interval, Interval> sc[4];
  if (series == 1)
    sc[0] = sin_cos_series(theta[0]);
  else if (series > 1)
    sin_cos_series4(theta, series, sc);
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (r[i].kind == Reduced::Invalid) {
      out[i] = {};
    } else if (r[i].kind == Reduced::Exact) {
      out[i] = widened(a[i], b[i], r[i].sin_a, r[i].cos_a);
    } else {
      // Both loops visit lanes in rising order, so next walks the packed results in step; a
      // mismatch would give a lane another lane's angle.
      sync::ensure(lane[next] == i, "series lanes in order");
      const auto [sin_a, cos_a] = rotate_quadrant(sc[next++], r[i].q);
      out[i] = widened(a[i], b[i], sin_a, cos_a);
    }
  }
}

}  // namespace corvina::dsp::spectral_proof
