/*
 * Prepares the constants of one curve segment, then yields one value per call. Small curvatures
 * are evaluated directly from the step number, larger ones by a recurrence that carries its
 * progress from call to call, so advance must run exactly once per sample.
 */
#include "synth/modular/nodes/segment_curve.hpp"

#include <bit>
#include <cmath>

namespace corvina::synth {

namespace dd = double_double;

void MsegEngine::prepare_segment(SegmentCurve& c, std::uint64_t n, double start, double target,
                                 double curvature) noexcept {
  c = SegmentCurve{};
  // A length of 1 keeps the divisions defined and makes the first advance return the target.
  const std::uint64_t length = n == 0 ? 1 : n;
  const double k = curvature;
  const double h = k / static_cast<double>(length);
  const double g = std::expm1(h);
  const double d = k == 0.0 ? 1.0 : std::expm1(k) / k;
  if (k != 0.0 && std::fabs(k) <= kSegmentSeriesLimit) {
    // t_j = k^j / (j + 1)!, E = expm1(k) / k = 1 + t_1 + ... + t_13, and
    // q_i = (t_(i+1) + ... + t_12) / E, so that u(x) - x = x (x - 1) Q(x).
    std::array<DoubleDouble, 14> t{};
    t[1] = {k * 0.5, 0.0};
    for (int j = 2; j <= 13; ++j) t[j] = dd::div(dd::mul(t[j - 1], {k, 0.0}), {static_cast<double>(j + 1), 0.0});
    DoubleDouble e{1.0, 0.0};
    for (int j = 1; j <= 13; ++j) dd::accumulate(e, t[j]);
    DoubleDouble suffix{};
    for (int i = 11; i >= 0; --i) {
      dd::accumulate(suffix, t[i + 1]);
      c.series[i] = dd::div(suffix, e);
    }
  }
  // Equals expm1(k/n) / expm1(k), built from ratios that tend to 1 as k shrinks. For k = 0 and n =
  // 4 it is 0.25; the test on h also covers a k/n that underflows to zero.
  c.increment = (1.0 / static_cast<double>(length)) * (h == 0.0 ? 1.0 : g / h) / d;
  c.start = start;
  c.target = target;
  c.growth = g;
  c.length = length;
  c.curvature = k;
}

double MsegEngine::advance(SegmentCurve& c) noexcept {
  // The counter saturates, since wrapping to 0 would restart a finished segment.
  if (c.step != ~std::uint64_t{0}) ++c.step;
  if (c.step >= c.length) return c.target;
  if (std::bit_cast<std::uint64_t>(c.start) == std::bit_cast<std::uint64_t>(c.target)) return c.target;

  const double s = c.start * dd::kScaleUp;
  const double t = c.target * dd::kScaleUp;
  const double k = c.curvature;
  const double m = static_cast<double>(c.step);
  const double n = static_cast<double>(c.length);

  if (std::fabs(k) <= kSegmentSeriesLimit) {
    // The straight line as (s·(n − m) + t·m) / n: from 0 to 1 with n = 4, step 1 gives 0.25 before
    // scaling.
    DoubleDouble weighted = dd::two_product(s, n - m);
    dd::accumulate(weighted, dd::two_product(t, m));
    const DoubleDouble chord = dd::div(weighted, {n, 0.0});
    if (k == 0.0) return dd::round_scaled(chord, dd::Ties::Even);
    const DoubleDouble x = dd::div({m, 0.0}, {n, 0.0});
    const DoubleDouble x_minus_one = dd::div({m - n, 0.0}, {n, 0.0});
    DoubleDouble q = c.series[11];
    for (int i = 10; i >= 0; --i) {
      q = dd::mul(q, x);
      dd::accumulate(q, c.series[i]);
    }
    const DoubleDouble span = dd::two_sum(t, -s);
    const DoubleDouble correction = dd::mul(dd::mul(dd::mul(span, x), x_minus_one), q);
    DoubleDouble curve = chord;
    dd::accumulate(curve, correction);
    if (!(dd::renormalise(curve) == dd::renormalise(chord))) return dd::round_scaled(curve, dd::Ties::Even);
    // The correction vanished at this precision: a tie goes to the side of
    // the chord the curve lies on.
    const bool toward_negative = (k <= 0.0) != (c.start < c.target);
    return dd::round_scaled(chord, toward_negative ? dd::Ties::TowardNegative : dd::Ties::TowardPositive);
  }

  // z ← z + z·g + i
  DoubleDouble z = c.progress;
  // Both terms use the previous progress, so after m steps z is expm1(m·k/n) / expm1(k).
  dd::accumulate(z, dd::mul(c.progress, {c.growth, 0.0}));
  dd::add_double(z, c.increment);
  c.progress = z;
  // Progress at or past either end returns that endpoint exactly, so accumulated rounding cannot
  // overshoot.
  if (z.high > 1.0 || (z.high == 1.0 && z.low >= 0.0)) return c.target;
  if (z.high < 0.0 || (z.high == 0.0 && z.low <= 0.0)) return c.start;
  DoubleDouble out{s, 0.0};
  dd::accumulate(out, dd::mul(z, dd::two_sum(t, -s)));
  return dd::round_scaled(out, dd::Ties::Even);
}

}  // namespace corvina::synth
