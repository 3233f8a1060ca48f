/*
 * Interval arithmetic for summing a harmonic series, with each phasor kept as a disc: a rounded
 * centre and a radius that bounds the error. PhasorDisc::advance moves a disc on to the next
 * harmonic, while harmonic_taylor_terms boxes the disc, multiplies the box by an amplitude and
 * adds the terms of orders 0 to 24 to the caller's accumulator. The series helpers pass an exact
 * [0, 0] through unwidened.
 */
#include "dsp/periodic/taylor/series.hpp"

#include <cmath>

#include "sync/fatal.hpp"

namespace corvina::dsp {
namespace {

Interval point_or_whole(double v) noexcept { return v != v ? Interval::whole_line() : Interval::point(v); }

double clamp_unit(double e) noexcept {
  const double raised = e < -1.0 ? -1.0 : e;
  return raised > 1.0 ? 1.0 : raised;
}

// s·I for a binary64 s, as the complex product needs it.
Interval scale_by(double s, Interval v) noexcept {
  if (std::isfinite(s)) {
    // Without this case the outward step would turn an exact zero into a tiny interval around it,
    // and later is_zero tests would fail.
    if (s == 0.0 || v.is_zero()) return {0.0, 0.0};
    const double p = s * v.lo;
    const double q = s * v.hi;
    if (p != p || q != q) return Interval::whole_line();
    // A negative s swaps the ends: s = -2 on [1, 3] gives p = -2 and q = -6, hence [-6, -2] before
    // widening.
    return {next_down(q < p ? q : p), next_up(q > p ? q : p)};
  }
  if (v.is_zero()) return {0.0, 0.0};
  return Interval::mul(point_or_whole(s), v);
}

Interval sub_point(Interval v, double c) noexcept { return Interval::outward(v.lo - c, v.hi - c); }

}  // namespace

double interval_magnitude(Interval v) noexcept {
  if (v.lo >= 0.0) return v.hi;
  if (v.hi <= 0.0) return -v.lo;
  const double neg = -v.lo;
  return neg > v.hi ? neg : v.hi;
}

Interval series_interval_add(Interval a, Interval b) noexcept {
  // The AVX2 steps of the moment tree repeat this zero rule lane by lane, so changing it here
  // alone would break their bit equality with the scalar path.
  if (a.is_zero()) return b;
  if (b.is_zero()) return a;
  return Interval::add(a, b);
}

Interval series_interval_scale(Interval a, double f) noexcept {
  if (a.is_zero() || f == 0.0) return {0.0, 0.0};
  const double p = a.lo * f;
  const double q = a.hi * f;
  if (p != p || q != q) return Interval::whole_line();
  return {next_down(q < p ? q : p), next_up(q > p ? q : p)};
}

Interval series_interval_mul(Interval a, Interval b) noexcept {
  if (a.is_zero() || b.is_zero()) return {0.0, 0.0};
  return Interval::mul(a, b);
}

// Infinite ends are mirrored rather than fatal: a term that overflowed is a
// lost bound the caller sees as non-finite, not a broken invariant.
Interval series_interval_neg(Interval a) noexcept {
  if (!(a.hi >= a.lo))
    sync::fatal("internal error: entered unreachable code: negated series term is NaN or reversed");
  return {-a.hi, -a.lo};
}

ComplexInterval complex_interval_scale(double x, double y, ComplexInterval c) noexcept {
  // The real part is x·re - y·im and the imaginary part x·im + y·re. The subtraction pairs
  // opposite ends: [1, 2] - [3, 5] is [-4, -1] before widening.
  const Interval p1 = scale_by(x, c.re);
  const Interval p2 = scale_by(y, c.im);
  Interval re;
  if (p2.is_zero())
    re = p1;
  else if (p1.is_zero())
    re = series_interval_neg(p2);
  else
    re = Interval::outward(p1.lo - p2.hi, p1.hi - p2.lo);
  const Interval q1 = scale_by(x, c.im);
  const Interval q2 = scale_by(y, c.re);
  return {re, series_interval_add(q1, q2)};
}

ComplexInterval PhasorDisc::offset_box(const PhasorDisc& disc, Interval offset) noexcept {
  auto coordinate = [&](double v) {
    const Interval p = point_or_whole(v);
    const Interval moved = Interval::outward(p.lo + offset.lo, p.hi + offset.hi);
    // Clamping loses nothing because sine and cosine stay within [-1, 1]: centre 0.9 with offset
    // ±0.2 gives about [0.7, 1]. A NaN centre ends as the full [-1, 1].
    return Interval{clamp_unit(moved.lo), clamp_unit(moved.hi)};
  };
  return {coordinate(disc.cos), coordinate(disc.sin)};
}

ComplexInterval PhasorDisc::enclose(const PhasorDisc& disc) noexcept {
  if (!(std::isfinite(disc.radius) && disc.radius >= 0.0))
    sync::fatal("internal error: entered unreachable code: phasor disc radius is not finite and non-negative");
  return offset_box(disc, {-disc.radius, disc.radius});
}

PhasorDisc PhasorDisc::advance(const PhasorDisc& p, const PhasorDisc& q) noexcept {
  const ComplexInterval exact =
      complex_interval_scale(p.cos, p.sin, {point_or_whole(q.cos), point_or_whole(q.sin)});
  // Separate roundings, no fused multiply-add: the error bound below assumes them.
  const double cc = p.cos * q.cos;
  const double ss = p.sin * q.sin;
  const double cs = p.cos * q.sin;
  const double sc = p.sin * q.cos;
  const double c = clamp_unit(cc - ss);  // a NaN stays NaN
  const double s = clamp_unit(cs + sc);
  // For true phasors of modulus 1 whose centres are off by at most a and b, the product is off by
  // at most a + b + a·b; radii 0.1 and 0.2 give 0.32 before k is added.
  const Interval r1 = Interval::add(point_or_whole(p.radius), point_or_whole(q.radius));
  const Interval r2 = Interval::mul(point_or_whole(p.radius), point_or_whole(q.radius));
  // Measuring from the interval product to the final centre charges both the rounding and the
  // clamping of that centre to the radius.
  const double m_re = interval_magnitude(sub_point(exact.re, c));
  const double m_im = interval_magnitude(sub_point(exact.im, s));
  double k = m_re + m_im;
  k = k != k ? std::numeric_limits<double>::infinity() : next_up(k);
  const Interval sum = Interval::add(r1, r2);
  double radius = next_up(sum.hi + k);
  if (radius != radius) radius = std::numeric_limits<double>::infinity();
  // The cap keeps the radius finite, which enclose requires of the next disc.
  return {c, s, radius < 4.0 ? radius : 4.0};
}

void harmonic_taylor_terms(double x, double y, const PhasorDisc& disc, const HarmonicFactors& factors,
                           TaylorAccumulator& acc) noexcept {
  const ComplexInterval e = PhasorDisc::enclose(disc);
  const ComplexInterval p = complex_interval_scale(x, y, e);
  std::array<Interval, 2> slot{series_interval_scale(p.re, 2.0),
                               series_interval_neg(series_interval_mul(series_interval_scale(p.im, 2.0), factors[0]))};
  acc[0] = series_interval_add(acc[0], slot[0]);
  acc[1] = series_interval_add(acc[1], slot[1]);
  for (std::size_t n = 2; n <= 24; ++n) {
    Interval& term = slot[n % 2];
    // Order n is order n - 2 times -factors[n - 1], so slot keeps one even and one odd chain and
    // the orders must ascend. The even chain runs 2·re, -2·re·factors[1],
    // 2·re·factors[1]·factors[3].
    term = series_interval_neg(series_interval_mul(term, factors[n - 1]));
    acc[n] = series_interval_add(acc[n], term);
  }
}

}  // namespace corvina::dsp
