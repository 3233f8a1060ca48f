/*
 * Encloses in intervals the eight integrals over time of a degree-7 polynomial, taken along a
 * straight path from x0 to x1, times C(7, k)·t^k·(1-t)^(7-k). AffineMomentCell::integrate checks
 * the piece and picks a route. A time span of exactly [0, 1] is composed into a polynomial in t
 * and combined with stored monomial moments; any other span goes through an eight-node Gauss rule,
 * here or in AffineMomentPacked. Both routes read the AffineMomentTables made beforehand by build.
 * A piece that is refused comes back as a default AffineMoments, without moments.
 */
#include "dsp/periodic/affine_moments/cell.hpp"

#include <cmath>
#include <span>

#include "dsp/enclosure/packed.hpp"
#include "dsp/periodic/taylor/series.hpp"
#include "sync/fatal.hpp"

namespace corvina::dsp {
namespace {

#include "dsp/periodic/affine_moments/gauss_tables.inc"

IntervalRow8 from_table(const std::uint64_t (&bits)[8][2]) noexcept {
  IntervalRow8 row{};
  for (std::size_t i = 0; i < 8; ++i) {
    row[i] = {from_bits(bits[i][0]), from_bits(bits[i][1])};
    if (!(std::isfinite(row[i].lo) && std::isfinite(row[i].hi) && row[i].lo <= row[i].hi))
      sync::fatal("internal error: entered unreachable code: invalid stored Gauss interval");
  }
  return row;
}

std::array<double, 8> points(const std::uint64_t (&bits)[8]) noexcept {
  std::array<double, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = from_bits(bits[i]);
  return out;
}

// Entry [k][j] is the integral over [0, 1] of C(7, k)·t^k·(1-t)^(7-k)·t^j, which reduces to
// (k+1)···(k+j) over 8·9···(8+j). For k = 2, j = 3 that is 3·4·5 = 60 over 7920. The largest
// numerator, 14!/7! = 17297280 at k = j = 7, still fits the 32-bit cast.
constexpr std::array<std::array<Fraction, 8>, 8> monomial_moments() {
  std::array<std::array<Fraction, 8>, 8> m{};
  constexpr std::uint32_t denominators[8] = {8, 72, 720, 7920, 95040, 1235520, 17297280, 259459200};
  for (std::uint32_t k = 0; k < 8; ++k) {
    std::uint64_t rising = 1;  // (k + j)! / k!
    for (std::uint32_t j = 0; j < 8; ++j) {
      if (j > 0) rising *= k + j;
      m[k][j] = {static_cast<std::uint32_t>(rising), denominators[j]};
    }
  }
  return m;
}

Interval clamp(Interval v, double lo, double hi) noexcept { return Interval::clamp_into(v, {lo, hi}); }

bool finite(Interval v) noexcept { return std::isfinite(v.lo) && std::isfinite(v.hi); }

bool in_unit(Interval v) noexcept { return std::isfinite(v.lo) && std::isfinite(v.hi) && v.lo >= 0.0 && v.hi <= 1.0; }

bool all_finite(const std::array<Interval, 8>& m) noexcept {
  for (const Interval& v : m)
    if (!finite(v)) return false;
  return true;
}

// The sum starts at an exact [0, 0], which the series addition passes over unrounded, so the first
// nonzero term is not widened an extra time.
Interval moment_row_dot(const AffineMomentTables& tables, std::size_t k, const IntervalRow8& q) noexcept {
  if (k > 7) sync::fatal("internal error: entered unreachable code: moment row index above 7");
  Interval acc{0.0, 0.0};
  for (std::size_t j = 0; j < 8; ++j) acc = moment_interval_add(acc, moment_interval_mul(tables.rows[k][j], q[j]));
  return acc;
}

// Coefficients of p(x0 + DX·t) for every x0 and DX in the intervals.
IntervalRow8 compose(const CellPolynomial& p, Interval x0, Interval dx) noexcept {
  IntervalRow8 q{};
  // Horner's rule on whole polynomials in t: each round multiplies q by (x0 + DX·t) and adds the
  // next lower coefficient. With only c[1] = 2 and c[0] = 1 set, q ends as {1 + 2·x0, 2·DX}. The
  // degree is at most 6 on entering a round, so m + 1 stays within 7.
  q[0] = Interval::point(p.c[7]);
  std::size_t degree = 0;
  for (int j = 6; j >= 0; --j) {
    IntervalRow8 n{};
    for (std::size_t m = 0; m <= degree; ++m) {
      // n[m] already holds q[m - 1]·DX from the previous turn. The lane kernels add in this same
      // order, and changing it here alone could break their bit-for-bit agreement.
      n[m] = moment_interval_add(n[m], moment_interval_mul(q[m], x0));
      if (m + 1 > 7) sync::fatal("internal error: entered unreachable code: composition index above 7");
      n[m + 1] = moment_interval_add(n[m + 1], moment_interval_mul(q[m], dx));
    }
    q = n;
    ++degree;
    q[0] = moment_interval_add(q[0], Interval::point(p.c[static_cast<std::size_t>(j)]));
  }
  return q;
}

AffineMoments full_sample(const AffineMomentTables& tables, const CellPolynomial& p, bool packed,
                          const AffineSegment& s) noexcept {
  AffineMoments out;
  // Both ends lie in [0, 1], so the true difference is within [-1, 1]; the clamp removes only what
  // outward rounding added.
  const Interval dx = clamp(Interval::sub(s.x1, s.x0), -1.0, 1.0);
  const IntervalRow8 q = compose(p, s.x0, dx);
  std::array<Interval, 8> m{};
  if (!packed) {
    for (std::size_t k = 0; k < 8; ++k) m[k] = moment_row_dot(tables, k, q);
  } else {
    const std::uint8_t mode = 1;
    for (std::size_t j = 0; j < 8; ++j) {
      // Works by columns, adding q[j] times column j to all eight moments at once. Skipping a [0,
      // 0] coefficient keeps the sums from being stepped outward for nothing.
      if (q[j].is_zero()) continue;
      IntervalRow8 column{};
      for (std::size_t k = 0; k < 8; ++k) column[k] = tables.rows[k][j];
      PackedEnclosure::enclose(mode, column, m, q[j]);
    }
  }
  if (!all_finite(m)) return out;
  out.enclosed = 1;
  out.moments = m;
  return out;
}

// The integrand has degree at most 7 + 7 = 14 in t, and an eight-point Gauss rule is exact through
// degree 15, so no quadrature error term is needed; the intervals only have to cover rounding and
// the width of the inputs.
AffineMoments partial_sample(const AffineMomentTables& tables, const CellPolynomial& p, const AffineSegment& s) noexcept {
  AffineMoments out;
  const Interval dt = clamp(Interval::sub(s.t1, s.t0), 0.0, 1.0);
  const Interval dx = clamp(Interval::sub(s.x1, s.x0), -1.0, 1.0);
  std::array<Interval, 8> a{};
  for (std::size_t i = 0; i < 8; ++i) {
    const Interval n = tables.nodes[i], w = tables.weights[i];
    const Interval x = clamp(moment_interval_add(s.x0, moment_interval_mul(dx, n)), 0.0, 1.0);
    const Interval t = clamp(moment_interval_add(s.t0, moment_interval_mul(dt, n)), 0.0, 1.0);
    const Interval sc = clamp(moment_interval_add({1.0, 1.0}, moment_interval_neg(t)), 0.0, 1.0);
    Interval y = Interval::point(p.c[7]);
    for (int j = 6; j >= 0; --j)
      y = moment_interval_add(moment_interval_mul(y, x), Interval::point(p.c[static_cast<std::size_t>(j)]));
    // Large finite coefficients can still overflow in Horner's rule, so the piece is refused
    // before y reaches the accumulators.
    if (!finite(y)) return out;
    std::array<Interval, 8> tp{}, sp{};
    tp[0] = sp[0] = {1.0, 1.0};
    for (std::size_t k = 1; k < 8; ++k) {
      tp[k] = moment_interval_mul(tp[k - 1], t);
      sp[k] = moment_interval_mul(sp[k - 1], sc);
    }
    AffineMomentPacked::accumulate_node(false, tp, sp, a, moment_interval_mul(w, y));
  }
  // The nodes and weights belong to [0, 1]; the factor dt carries the sum over to [t0, t1].
  const std::array<Interval, 8> m = scale_moments(a, dt);
  if (!all_finite(m)) return out;
  out.enclosed = 1;
  out.moments = m;
  return out;
}

}  // namespace

const IntervalRow8 GAUSS8_NODES = from_table(kGauss8NodeBits);
const IntervalRow8 GAUSS8_WEIGHTS = from_table(kGauss8WeightBits);
const std::array<double, 8> GAUSS8_POINT_NODES = points(kGauss8PointNodeBits);
const std::array<double, 8> GAUSS8_POINT_WEIGHTS = points(kGauss8PointWeightBits);
const std::array<double, 8> BINOMIAL7 = {1, 7, 21, 35, 35, 21, 7, 1};
const std::array<std::array<Fraction, 8>, 8> BERNSTEIN_MONOMIAL_MOMENTS = monomial_moments();

Interval moment_interval_add(Interval a, Interval b) noexcept { return series_interval_add(a, b); }
Interval moment_interval_mul(Interval a, Interval b) noexcept { return series_interval_mul(a, b); }
// Negation swaps the ends and is exact, so nothing is rounded: [0.25, 0.5] becomes [-0.5, -0.25].
Interval moment_interval_neg(Interval a) noexcept {
  if (!(std::isfinite(a.lo) && std::isfinite(a.hi) && a.lo <= a.hi))
    sync::fatal("internal error: entered unreachable code: negated moment interval is not finite and ordered");
  return {-a.hi, -a.lo};
}

std::array<Interval, 8> scale_moments(const std::array<Interval, 8>& v, Interval s) noexcept {
  std::array<Interval, 8> out{};
  for (std::size_t k = 0; k < 8; ++k) out[k] = moment_interval_mul(v[k], s);
  return out;
}

IntervalRow8 AffineMomentTables::moment_row(std::size_t k) noexcept {
  if (k > 7) sync::fatal("internal error: entered unreachable code: moment row index above 7");
  IntervalRow8 row{};
  row[0] = Interval::outward(0.125, 0.125);
  for (std::size_t j = 1; j < 8; ++j) {
    const Fraction f = BERNSTEIN_MONOMIAL_MOMENTS[k][j];
    // Both integers are exact in binary64, so the division is the only rounding, and the outward
    // step covers it.
    const double v = static_cast<double>(f.numerator) / static_cast<double>(f.denominator);
    row[j] = Interval::outward(v, v);
  }
  return row;
}

AffineMomentTables AffineMomentTables::build() noexcept {
  AffineMomentTables t;
  for (std::size_t k = 0; k < 8; ++k) t.rows[k] = moment_row(k);
  // Decoded again from the bit tables, so the result does not depend on GAUSS8_NODES and
  // GAUSS8_WEIGHTS being initialised first.
  t.nodes = from_table(kGauss8NodeBits);
  t.weights = from_table(kGauss8WeightBits);
  for (std::size_t n = 1; n <= 15; ++n) {
    const double r = 1.0 / static_cast<double>(n);
    t.reciprocals[n - 1] = Interval::outward(r, r);
  }
  return t;
}

AffineMoments AffineMomentCell::integrate(const AffineMomentTables& tables, const CellPolynomial& p, bool packed,
                                          const AffineSegment& s) noexcept {
  // Only exact ends count as full; a t1 of [0.999, 1] takes the Gauss route.
  const bool full = s.t0.lo == 0.0 && s.t0.hi == 0.0 && s.t1.lo == 1.0 && s.t1.hi == 1.0;
  for (double c : p.c)
    if (!std::isfinite(c)) return {};
  if (!in_unit(s.x0) || !in_unit(s.x1)) return {};
  if (full) return full_sample(tables, p, packed, s);
  // The time intervals may overlap: t0 = [0.3, 0.4] with t1 = [0.35, 0.5] is accepted. Refusal
  // comes only when t0 lies wholly after t1, which would leave dt no valid length.
  if (!in_unit(s.t0) || !in_unit(s.t1) || !(s.t0.lo <= s.t1.hi)) return {};
  if (!packed) return partial_sample(tables, p, s);
  AffineMoments out;
  AffineMomentPacked::integrate_packed(s.x0, clamp(Interval::sub(s.x1, s.x0), -1.0, 1.0), s.t0,
                                       clamp(Interval::sub(s.t1, s.t0), 0.0, 1.0), tables.nodes, tables.weights, out,
                                       p);
  return out;
}

}  // namespace corvina::dsp
