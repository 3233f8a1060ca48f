// The midpoint fast path: the Gauss-8 sum in plain binary64 at the midpoints
// of the endpoint intervals, widened by one a priori bound that covers the
// endpoint radii, every rounding and underflow.
#include <cmath>

#include "dsp/periodic/affine_moments/cell.hpp"
#include "sync/fatal.hpp"

namespace corvina::dsp {
namespace {

// The least positive double, 2^-1074, which stands in for a result that underflowed to zero.
constexpr double kTiny = 0x1p-1074;

// Turns a rounded-to-nearest result into an upper bound by stepping to the next double. A zero
// result becomes kTiny, since a positive exact value may have underflowed, and +inf is already an
// upper bound.
double lift(double v) noexcept {
  if (v == HUGE_VAL) return v;
  if (v == 0.0) return kTiny;
  return next_up(v);
}

// A zero operand returns the other one as it is: that sum is exact, so lifting it would only
// loosen the bound.
double up_sum(double a, double b) noexcept {
  if (a == 0.0) return b;
  if (b == 0.0) return a;
  return lift(a + b);
}

double up_product(double a, double b) noexcept {
  if (a == 0.0 || b == 0.0) return 0.0;
  return lift(a * b);
}

double clamp01(double v) noexcept { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

struct MidRadius {
  double mid;
  double radius;
};

MidRadius clamped_midpoint_radius(Interval v) noexcept {
  // The negated comparison also catches NaN, which a plain lo > hi test would let through.
  if (!(v.lo <= v.hi)) sync::fatal("internal error: entered unreachable code: reversed or NaN endpoint interval");
  // Halving before adding keeps the sum from overflowing, but halves of subnormals can round out
  // of the interval. For [2^-1074, 2^-1074] both halves round to 0, and the clamp on the next line
  // brings mid back to 2^-1074.
  double mid = 0.5 * v.hi + 0.5 * v.lo;
  mid = mid < v.lo ? v.lo : (mid > v.hi ? v.hi : mid);
  const double ra = mid == v.lo ? 0.0 : lift(mid - v.lo);
  const double rb = mid == v.hi ? 0.0 : lift(v.hi - mid);
  return {mid, ra > rb ? ra : rb};
}

double position_error(double r) noexcept { return up_sum(up_sum(r, 0x1p-53), next_up(0x1p-51)); }

// Builds the bound from the inside out. ep bounds the error of p: rounding, underflow, and slope
// times position error. eb bounds the error of a basis value; a degree-7 Bernstein polynomial has
// slope at most 7 in size, within the factor 14. As B_k lies in [0, 1], the product p·B_k is off
// by at most ep + eb·(m + ep). The last line adds the length error times m to the length times
// that product error.
double midpoint_error_bound(double m, double l, double ex, double et, double ei, double i) noexcept {
  const double ep = up_sum(up_sum(up_product(m, 0x1p-49), 32 * kTiny), up_product(l, ex));
  const double eb1 = up_sum(up_product(et, 14.0), next_up(0x1p-47));
  const double eb = up_sum(eb1, up_product(up_sum(1.0, eb1), 0x1p-47));
  const double a = up_sum(m, ep);
  const double ef = up_sum(ep, up_product(eb, a));
  return up_sum(up_sum(up_product(ei, m), up_product(i, ef)), 128 * kTiny);
}

bool in_unit(Interval v) noexcept { return std::isfinite(v.lo) && std::isfinite(v.hi) && v.lo >= 0.0 && v.hi <= 1.0; }

}  // namespace

void AffineMomentCell::integrate_midpoint(AffineMoments& out, const CellPolynomial& p, const MomentBounds& bounds,
                                          const AffineSegment& segment) noexcept {
  midpoint_moments(out, p, bounds, segment);
}

void AffineMomentCell::midpoint_moments(AffineMoments& out, const CellPolynomial& p, const MomentBounds& bounds,
                                        const AffineSegment& s) noexcept {
  // Cleared first, so each early return below is a refusal, and out.moments then keeps what it
  // held before.
  out.enclosed = 0;
  if (!std::isfinite(bounds.magnitude) || !std::isfinite(bounds.slope)) return;
  for (double c : p.c)
    if (!std::isfinite(c)) return;
  // in_unit does not test the order of the endpoints, so a reversed interval inside [0, 1] gets
  // past here and ends in the fatal check of clamped_midpoint_radius.
  if (!in_unit(s.x0) || !in_unit(s.x1) || !in_unit(s.t0) || !in_unit(s.t1) || !(s.t0.lo <= s.t1.hi)) return;
  const MidRadius x0 = clamped_midpoint_radius(s.x0), x1 = clamped_midpoint_radius(s.x1);
  const MidRadius t0 = clamped_midpoint_radius(s.t0), t1 = clamped_midpoint_radius(s.t1);
  // Overlapping time intervals can pass the test above and still have midpoints in reverse order;
  // refusing them keeps width at zero or more, as the error bound needs.
  if (t0.mid > t1.mid) return;
  bool all_zero = true;
  for (double c : p.c) all_zero = all_zero && c == 0.0;
  if (all_zero) {
    out.moments.fill({0.0, 0.0});
    out.enclosed = 1;
    return;
  }
  const double ex = position_error(x0.radius > x1.radius ? x0.radius : x1.radius);
  const double et = position_error(t0.radius > t1.radius ? t0.radius : t1.radius);
  // Both time endpoints can be off at once in opposite directions, so the length error takes the
  // sum of the radii, where a position takes the larger one.
  const double ei = up_sum(up_sum(t0.radius, t1.radius), next_up(0x1p-53));
  const double width = t1.mid - t0.mid;
  const double f = x1.mid - x0.mid;
  // The bound does not depend on k, so one w serves all eight moments, and an infinite w refuses
  // before the sum is run.
  const double w = midpoint_error_bound(bounds.magnitude, bounds.slope, ex, et, ei, width);
  if (!std::isfinite(w)) return;
  std::array<double, 8> a{};
  const auto& c = p.c;
  for (std::size_t i = 0; i < 8; ++i) {
    const double n = GAUSS8_POINT_NODES[i];
    // Rounding can push a node just past an end of the piece, while the slope bound holds on [0,
    // 1] only.
    const double x = clamp01(f * n + x0.mid);
    const double y = ((((((c[7] * x + c[6]) * x + c[5]) * x + c[4]) * x + c[3]) * x + c[2]) * x + c[1]) * x + c[0];
    if (!std::isfinite(y)) return;
    const double t = clamp01(n * width + t0.mid);
    const double sv = clamp01(1.0 - t);
    const double t2 = t * t, t3 = t * t2, t4 = t * t3, t5 = t * t4, t6 = t * t5;
    const double s2 = sv * sv, s3 = sv * s2, s4 = sv * s3, s5 = sv * s4, s6 = sv * s5;
    // C(7, k)·t^k·(1-t)^(7-k) from the shared powers. At t = 0.5, b[3] is (1/16 · 1/8)·35 =
    // 35/128.
    const double b[8] = {s6 * sv,        (t * s6) * 7,  (s5 * t2) * 21, (s4 * t3) * 35,
                         (t4 * s3) * 35, (t5 * s2) * 21, (t6 * sv) * 7, t * t6};
    const double r = y * GAUSS8_POINT_WEIGHTS[i];
    for (std::size_t k = 0; k < 8; ++k) a[k] = a[k] + b[k] * r;
  }
  std::array<Interval, 8> m{};
  for (std::size_t k = 0; k < 8; ++k) {
    const double v = width * a[k];
    // v - w and v + w are themselves rounded, hence one more step outward on each side. The
    // results gather in a local array, so a refusal at a late k leaves no half-written moments.
    const double lo = next_down(v - w), hi = next_up(v + w);
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) return;
    m[k] = {lo, hi};
  }
  out.moments = m;
  out.enclosed = 1;
}

}  // namespace corvina::dsp
