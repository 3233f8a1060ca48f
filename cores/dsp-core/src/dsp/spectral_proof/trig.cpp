#include "dsp/spectral_proof/trig.hpp"

#include <cmath>
#include <tuple>

#include "sync/fatal.hpp"

namespace corvina::dsp::spectral_proof {
namespace {

constexpr double kQuarterSin[4] = {0.0, 1.0, 0.0, -1.0};
constexpr double kQuarterCos[4] = {1.0, 0.0, -1.0, 0.0};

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

Interval remainder_widened(Interval sum, double r) noexcept {
  return clamp_unit(Interval::outward(sum.lo - r, sum.hi + r));
}

}  // namespace

PiInterval pi_interval() noexcept { return dsp::pi_interval(); }

std::pair<Interval, Interval> sin_cos_series(Interval theta) noexcept {
  Interval mag;
  if (theta.lo >= 0.0)
    mag = theta;
  else if (theta.hi <= 0.0)
    mag = {-theta.hi, -theta.lo};
  else
    mag = {0.0, -theta.lo > theta.hi ? -theta.lo : theta.hi};
  const Interval x2 = Interval::clamp_into(Interval::mul(mag, mag), {0.0, 1.0});
  Interval ts = theta, ss = theta, tc{1.0, 1.0}, sc{1.0, 1.0};
  for (int i = 3; i <= 31; i += 2) {
    ts = next_term(ts, x2, static_cast<double>(i * (i - 1)));
    if (!std::isfinite(ts.lo) || !std::isfinite(ts.hi))
      sync::fatal("internal error: entered unreachable code: sine series term is not finite");
    ss = Interval::sub(ss, ts);
    ts = {-ts.hi, -ts.lo};
    tc = next_term(tc, x2, static_cast<double>((i - 1) * (i - 2)));
    if (!std::isfinite(tc.lo) || !std::isfinite(tc.hi))
      sync::fatal("internal error: entered unreachable code: cosine series term is not finite");
    sc = Interval::sub(sc, tc);
    tc = {-tc.hi, -tc.lo};
  }
  // |θ|^33/33! and |θ|^32/32! bound what the partial sums leave out.
  const Interval rs = next_term(ts, x2, 1056.0);
  const Interval rc = next_term(tc, x2, 992.0);
  if (!finite_ordered(rs) || !finite_ordered(rc))
    sync::fatal("internal error: entered unreachable code: series remainder is not finite");
  return {remainder_widened(ss, magnitude_of(rs)), remainder_widened(sc, magnitude_of(rc))};
}

std::pair<Interval, Interval> rotate_quadrant(std::pair<Interval, Interval> sc, std::int32_t q) noexcept {
  const auto [s, c] = sc;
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

SinCosEnclosure sin_cos_enclosure(double a, double b) noexcept {
  SinCosEnclosure out;
  if (!std::isfinite(a) || !std::isfinite(b)) return out;
  const double f = a - std::trunc(a);
  const double q4 = std::round(4.0 * f);
  const std::int32_t q = static_cast<std::int32_t>(q4);  // |4f| < 4: always in range
  Interval sin_a, cos_a;
  if (f == q * 0.25) {
    sin_a = Interval::point(kQuarterSin[q & 3]);
    cos_a = Interval::point(kQuarterCos[q & 3]);
  } else {
    const double r = f - q * 0.25;
    const PiInterval pi = pi_interval();
    if (pi.present != 1) return out;
    const Interval theta = Interval::mul({next_down(r), next_up(r)}, two_pi(pi));
    std::tie(sin_a, cos_a) = rotate_quadrant(sin_cos_series(theta), q);
  }
  if (b == a) {
    out = {1, sin_a, cos_a};
    return out;
  }
  const double w = next_up(b - a);
  if (!std::isfinite(w) || w >= 0.25) {
    out = {1, {-1.0, 1.0}, {-1.0, 1.0}};
    return out;
  }
  const PiInterval pi = pi_interval();
  if (pi.present != 1) return out;
  const Interval tp = two_pi(pi);
  const double lo = tp.lo * w, hi = tp.hi * w;
  const double l = next_up(lo > hi ? lo : hi);
  if (!std::isfinite(l) || l < 0.0) return out;
  out = {1, clamp_unit(Interval::add(sin_a, {-l, l})), clamp_unit(Interval::add(cos_a, {-l, l}))};
  return out;
}

}  // namespace corvina::dsp::spectral_proof
