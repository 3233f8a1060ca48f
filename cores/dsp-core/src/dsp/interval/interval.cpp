/*
 * Encloses a range by midpoint and radius, multiplies interval polynomials, and expands a
 * Bernstein polynomial about an unknown point x0 in [a, b]. The expansion starts from the binomial
 * constant and passes seven linear factors through the truncated product.
 */
#include "dsp/interval/interval.hpp"

namespace corvina::dsp {

MidpointRadius Interval::midpoint_radius(double lo, double hi) noexcept {
  // Halving first keeps the sum from overflowing for large finite ends.
  const double m = 0.5 * lo + 0.5 * hi;
  // A NaN serves as -inf where it is a lower end and +inf where an upper one.
  auto as_interval = [](double v) { return v != v ? Interval::whole_line() : Interval::point(v); };
  const double d1 = sub(as_interval(m), as_interval(lo)).hi;
  const double d2 = sub(as_interval(hi), as_interval(m)).hi;
  // Rounding of m can make the two distances differ, so the larger upper bound is taken.
  const double r = d1 != d1 ? d2 : (d2 > d1 ? d2 : d1);
  return {m, r};
}

IntervalPolynomial IntervalPolynomial::mul_truncated(const IntervalPolynomial& x,
                                                     const IntervalPolynomial& y) noexcept {
  IntervalPolynomial out;
  for (std::size_t i = 0; i < 9; ++i) {
    Interval acc{0.0, 0.0};
    for (std::size_t j = 0; j <= i; ++j) {
      const Interval a = x.c[j];
      const Interval b = y.c[i - j];
      // Multiplying would widen an exact zero to a tiny interval and fill coefficients above the
      // true degree.
      if (a.is_zero() || b.is_zero()) continue;
      const Interval term = Interval::mul(a, b);
      acc = acc.is_zero() ? term : Interval::add(acc, term);
    }
    out.c[i] = acc;
  }
  return out;
}

std::optional<IntervalPolynomial> Interval::enclose_unit_row(std::uint64_t index, double a, double b) noexcept {
  static constexpr double kBinomial[8] = {1, 7, 21, 35, 35, 21, 7, 1};
  if (index > 7 || !std::isfinite(a) || !std::isfinite(b) || a < 0.0 || b > 1.0) return std::nullopt;
  IntervalPolynomial p;
  p.c[0] = point(kBinomial[index]);
  IntervalPolynomial rising;  // t = x0 + h
  rising.c[0] = {a, b};
  rising.c[1] = point(1.0);
  IntervalPolynomial falling;  // 1 - t = (1 - x0) - h
  falling.c[0] = sub(point(1.0), {a, b});
  falling.c[1] = point(-1.0);
  // For index 2 this takes two rising and five falling factors; the degree ends at 7, so
  // truncation loses nothing and c[8] stays [0, 0].
  for (std::uint64_t k = 0; k < 7; ++k) p = IntervalPolynomial::mul_truncated(p, index > k ? rising : falling);
  return p;
}

}  // namespace corvina::dsp
