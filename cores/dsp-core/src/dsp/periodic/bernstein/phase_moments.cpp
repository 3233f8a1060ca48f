/*
 * Sums eight Taylor series in lockstep over an interval of phases, and stops at the first order
 * where a bound on all later terms is small enough. Each round derives the next terms from the
 * previous ones, adds them to the partial sums, and then tries to close: the last terms give a
 * geometric tail bound, every sum is widened by it, and all sixteen real and imaginary parts must
 * meet the tolerance. A result is valid only if that closing succeeds. Input that is not finite,
 * overflow, or reaching the term limit leaves it invalid, with the moments at their defaults.
 */
#include "dsp/periodic/bernstein/phase_moments.hpp"

#include <cmath>

namespace corvina::dsp {
namespace {

constexpr std::uint32_t kMaxTerms = 128;

bool finite(Interval v) noexcept { return std::isfinite(v.lo) && std::isfinite(v.hi); }

// The smallest |x| in the interval, which is 0 when it contains zero. term_magnitude uses it as a
// lower bound that its upper bound must not fall under.
double least_abs(Interval v) noexcept {
  if (v.lo <= 0.0 && v.hi >= 0.0) return 0.0;
  const double l = std::fabs(v.lo), h = std::fabs(v.hi);
  return l < h ? l : h;
}

// |re| + |im| rounded up; NaN or a sum below the least magnitudes gives +inf.
double term_magnitude(const ComplexInterval& t) noexcept {
  double a;
  if (t.re.is_zero())
    a = interval_magnitude(t.im);
  else if (t.im.is_zero())
    a = interval_magnitude(t.re);
  else
    a = next_up(interval_magnitude(t.re) + interval_magnitude(t.im));
  if (!(a >= least_abs(t.re) + least_abs(t.im))) return HUGE_VAL;
  return a;
}

// The sum widened by B, if finite and within the tolerance.
bool widen(Interval sum, double b, double tolerance, Interval& out) noexcept {
  out = {next_down(sum.lo - b), next_up(sum.hi + b)};
  if (!finite(out)) return false;
  double radius = 0.0;
  if (out.lo != out.hi) {
    // Halving each end before adding avoids overflow. The radius is the larger distance from m,
    // rounded up; a point interval skips this and has radius 0.
    const double m = 0.5 * out.hi + 0.5 * out.lo;
    if (!std::isfinite(m)) return false;
    const double left = next_up(m - out.lo), right = next_up(out.hi - m);
    radius = left > right ? left : right;
  }
  return std::isfinite(radius) && radius >= 0.0 && radius <= tolerance;
}

}  // namespace

BernsteinPhaseMoments::Closed BernsteinPhaseMoments::close_tail(const std::array<ComplexInterval, 8>& terms,
                                                                const std::array<ComplexInterval, 8>& sums,
                                                                std::uint32_t g, double theta_max,
                                                                double tolerance) noexcept {
  Closed out;
  // Each later term is at most e times the one before.
  const double e = next_up(theta_max / static_cast<double>(g + 1));
  if (!std::isfinite(e) || !(e >= 0.0 && e < 1.0)) return out;
  const Interval den = Interval::outward(1.0 - e, 1.0 - e);
  if (!(den.lo > 0.0)) return out;
  for (std::size_t i = 0; i < 8; ++i) {
    const double a = term_magnitude(terms[i]);
    const double b = Interval::div(Interval::mul(Interval::point(a), Interval::point(e)), den).hi;
    if (!std::isfinite(b) || b < 0.0) return out;
    if (!widen(sums[i].re, b, tolerance, out.moments[i].re)) return out;
    if (!widen(sums[i].im, b, tolerance, out.moments[i].im)) return out;
  }
  out.valid = true;
  return out;
}

BernsteinPhaseMoments BernsteinPhaseMoments::make(double a, double b, double tolerance) noexcept {
  BernsteinPhaseMoments out;
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(tolerance) || !(tolerance > 0.0)) return out;
  // The order-0 term is the integral of B_(i,7), which is 1/8 for every i and exact in binary.
  const ComplexInterval first{{0.125, 0.125}, {0.0, 0.0}};
  // At θ = 0 the exponential is 1, so the moments are exactly 1/8, and terms stays 0 because no
  // series was summed.
  if (a == 0.0 && b == 0.0) {
    out.valid = 1;
    out.moments.fill(first);
    return out;
  }
  const double theta_max = interval_magnitude({a, b});
  std::array<ComplexInterval, 8> terms, sums;
  terms.fill(first);
  sums.fill(first);
  auto accept = [&](std::uint32_t g) {
    const Closed c = close_tail(terms, sums, g, theta_max, tolerance);
    if (!c.valid) return false;
    out.valid = 1;
    out.moments = c.moments;
    out.terms = g + 1;
    return true;
  };
  // A small enough phase closes on the constant term alone; e is then about theta_max, so this
  // needs theta_max below 1.
  if (accept(0)) return out;
  const Interval theta{a, b};
  for (std::uint32_t g = 1; g < kMaxTerms; ++g) {
    for (std::size_t i = 0; i < 8; ++i) {
      // For g = 1 the factor runs from 1/9 at i = 0 to 8/9 at i = 7. The integers are exact as
      // doubles, so only the quotient rounds, and its two neighbours bracket it.
      const double r = static_cast<double>(i + g) / static_cast<double>(g * (g + 8));
      const Interval w = Interval::mul(theta, {next_down(r), next_up(r)});
      const Interval im_w = series_interval_mul(terms[i].im, w);
      const Interval re_w = series_interval_mul(terms[i].re, w);
      if (!finite(im_w) || !finite(re_w) || !(im_w.lo <= im_w.hi)) {
        out.terms = g + 1;
        return out;
      }
      // Multiplying by i turns re + i·im into -im + i·re, and negating an interval swaps its ends.
      terms[i] = {{-im_w.hi, -im_w.lo}, re_w};
      sums[i] = {series_interval_add(sums[i].re, terms[i].re), series_interval_add(sums[i].im, terms[i].im)};
      if (!finite(sums[i].re) || !finite(sums[i].im)) {
        out.terms = g + 1;
        return out;
      }
    }
    // Tried only after all eight series have moved on, because close_tail needs terms and sums of
    // the same order g.
    if (accept(g)) return out;
  }
  out.terms = kMaxTerms;
  return out;
}

}  // namespace corvina::dsp
