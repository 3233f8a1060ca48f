/*
 * Turns the coefficient intervals of a phase polynomial and of up to three amplitude factors into
 * a number the Taylor tail cannot exceed, or into a result with found == false. tail_bound rejects
 * unusable input, answers the tail-free cases with 0, then looks through powers of two in plain
 * arithmetic for a promising radius. bound_at_radius recomputes each candidate with outward
 * rounding, so a poor search can loosen the bound but not falsify it, and the least one wins. The
 * cache passed along has to be the one made for the same phase coefficients.
 */
#include "dsp/cauchy/bounds.hpp"

#include <cmath>

#include "dsp/interval/pi_interval.hpp"
#include "dsp/periodic/taylor/series.hpp"

namespace corvina::dsp {
namespace {

// Equals the highest radius with a cached slope, 2^30, so the search never leaves the slope table.
constexpr double kTopRadius = 0x1p30;
constexpr std::uint64_t kMaxHarmonic = 9007199254740992ull;  // 2^53: exact in binary64

bool finite(Interval v) noexcept { return std::isfinite(v.lo) && std::isfinite(v.hi); }

// An all-zero sequence gives 0, as a nonzero constant does; tail_bound asks all_zero as well to
// tell them apart.
std::size_t last_nonzero(std::span<const Interval> s) noexcept {
  for (std::size_t k = s.size(); k-- > 0;)
    if (!s[k].is_zero()) return k;
  return 0;
}

// An empty span counts as all zero, which is what makes a one-term phase polynomial constant in
// tail_bound.
bool all_zero(std::span<const Interval> s) noexcept {
  for (const Interval& v : s)
    if (!v.is_zero()) return false;
  return true;
}

// q^N by N zero-aware outward products from [1, 1].
Interval power(Interval q, std::uint64_t n) noexcept {
  Interval acc{1.0, 1.0};
  for (std::uint64_t i = 0; i < n; ++i) acc = series_interval_mul(acc, q);
  return acc;
}

}  // namespace

ExpBound exp_upper_bound(double x, double fallback) noexcept {
  if (!std::isfinite(x) || x < 0.0 || x > 1024.0) return {false, fallback};
  if (x == 0.0) return {true, 1.0};
  // e^x = (e^(x/2^k))^(2^k) with x/2^k <= 1/16, where 12 Taylor terms and a
  // geometric remainder bound are tight.
  int k = 0;
  // x = 1 is halved four times to 0.0625, so k = 4. Each halving is exact because x stays far
  // above the subnormal range.
  while (x > 0.0625) {
    x *= 0.5;
    ++k;
  }
  double s = 1.0, u = 1.0;
  // u is the term x^n/n!, rounded up after the product and again after the quotient, so neither u
  // nor s falls below its true value.
  for (int n = 1; n <= 12; ++n) {
    u = next_up(u * x);
    u = next_up(u / n);
    s = next_up(s + u);
  }
  // Covers the terms from n = 13 on: the first is x^13/13! and each later one is at most x/14
  // times its predecessor, so their sum is at most the first over 1 - x/14. The denominator is
  // rounded down because it divides.
  double r = next_up(next_up(u * x) / 13.0);
  const double q = next_up(x / 14.0);
  const double den = next_down(1.0 - q);
  r = next_up(r / den);
  s = next_up(s + r);
  // Squaring undoes the halvings: for x = 1, four squarings raise the bound of e^(1/16) to its
  // 16th power.
  for (int i = 0; i < k; ++i) {
    s = next_up(s * s);
    if (!std::isfinite(s)) return {false, fallback};
  }
  if (!(std::isfinite(s) && s >= 1.0)) return {false, fallback};
  return {true, s};
}

// Entries past the twentieth are ignored, so a bound built on the result needs the length check
// that tail_bound makes first.
Magnitudes20 coefficient_magnitudes(std::span<const Interval> coefficients) noexcept {
  Magnitudes20 m{};
  for (std::size_t k = 0; k < coefficients.size() && k < kCauchyTerms; ++k) m[k] = interval_magnitude(coefficients[k]);
  return m;
}

ChannelMagnitudes channel_magnitudes(std::span<const std::span<const Interval>> channels) noexcept {
  ChannelMagnitudes table{};
  for (std::size_t j = 0; j < channels.size() && j < kCauchyChannels; ++j) table[j] = coefficient_magnitudes(channels[j]);
  return table;
}

CauchyResult CauchyBounds::evaluate(CauchyCache& cache, std::span<const std::span<const Interval>> channels,
                                    std::uint64_t harmonic, std::uint64_t order, TailPowerCache* tail_cache,
                                    double scale, double reach) noexcept {
  Context context{&cache, harmonic, order, tail_cache};
  return tail_bound(cache.coefficients, channels, harmonic, context, scale, reach);
}

CauchyResult CauchyBounds::tail_bound(std::span<const Interval> coefficients,
                                      std::span<const std::span<const Interval>> channels, std::uint64_t b,
                                      Context& context, double c, double t) noexcept {
  const std::uint64_t n_order = context.order;
  if (coefficients.empty() || coefficients.size() > kCauchyTerms) return {};
  if (channels.empty() || channels.size() > kCauchyChannels) return {};
  for (const Interval& v : coefficients)
    if (!finite(v)) return {};
  for (std::span<const Interval> channel : channels) {
    if (channel.empty() || channel.size() > kCauchyTerms) return {};
    for (const Interval& v : channel)
      if (!finite(v)) return {};
  }
  if (!std::isfinite(c) || c < 0.0) return {};
  // Above 2^53 the conversion of b to double could round, and omega would then enclose another
  // harmonic.
  if (b > kMaxHarmonic) return {};
  if (!std::isfinite(t) || t < 0.0) return {};
  if (n_order < 1 || n_order > 64) return {};

  // A constant phase and a product of degree below N leave no tail.
  const bool constant_phase = b == 0 || all_zero(coefficients.subspan(1));
  // The highest nonzero indices add up to the degree of the product: 3 and 5 give 8, so with a
  // constant phase nothing remains from N = 9 on.
  std::uint64_t degrees = 0;
  bool zero_channel = false;
  for (std::span<const Interval> channel : channels) {
    degrees += last_nonzero(channel);
    zero_channel = zero_channel || all_zero(channel);
  }
  if (c == 0.0 || t == 0.0 || zero_channel || (constant_phase && degrees < n_order)) return {true, 0.0};

  const Magnitudes20& m = CauchyCache::magnitudes(*context.cache);
  const ChannelMagnitudes table = channel_magnitudes(channels);

  const PiInterval& pi = pi_interval();
  if (pi.present != 1) return {};
  const Interval two_pi = Interval::outward(pi.value.lo + pi.value.lo, pi.value.hi + pi.value.hi);
  const Interval omega = Interval::mul(two_pi, Interval::point(static_cast<double>(b)));
  if (!finite(omega)) return {};

  if (t >= kTopRadius) return {};
  // Finds the least power of two that is at least 1 and strictly above t: 3 gives 4, and 4 gives
  // 8. Equality would make 1 - t/ρ zero.
  double j_radius = 1.0;
  if (!(t < 1.0))
    while (j_radius <= t && j_radius < kTopRadius) j_radius *= 2.0;

  // R(z) = z d/dz log M(z): the estimate M(ρ)/ρ^N is least where R = N.
  double h = j_radius;
  // R does not decrease as z grows, so the first power of two that exceeds N ends the search and h
  // keeps the last radius that passed, or the starting one.
  while (h < kTopRadius) {
    const double z = 2.0 * h;
    const double s = CauchyCache::phase_slope(*context.cache, m, z);
    double e = 0.0;
    for (std::size_t j = 0; j < channels.size(); ++j) {
      // One Horner pass forms p = Σ k·a_k·z^k and q = Σ a_k·z^k; p/q is this factor's share of R.
      // For 2 + 3z at z = 2, p = 6, q = 8 and the share is 0.75.
      double p = 0.0, q = 0.0;
      for (std::size_t k = kCauchyTerms; k-- > 0;) {
        p = p * z + static_cast<double>(k) * table[j][k];
        q = q * z + table[j][k];
      }
      if (q > 0.0) e += p / q;
    }
    const double r = s * omega.hi + e;
    if (r > static_cast<double>(n_order) || !std::isfinite(r)) break;
    h = z;
  }

  const RadiusCandidates candidates = radius_candidates(j_radius, h);
  CauchyResult best;
  for (std::size_t i = 0; i < candidates.count; ++i) {
    const CauchyResult r =
        bound_at_radius(m, table, channels.size(), context, c, omega.lo, omega.hi, t, candidates.radius[i]);
    if (r.found && (!best.found || r.bound < best.bound)) best = r;
  }
  return best;
}

CauchyResult CauchyBounds::bound_at_radius(const Magnitudes20&, const ChannelMagnitudes& table,
                                           std::size_t channel_count, Context& context, double c, double omega_lo,
                                           double omega_hi, double t, double rho) noexcept {
  if (t >= rho) return {};
  const Interval phi = CauchyCache::phase_magnitude(*context.cache, rho);
  Interval amplitude{};
  for (std::size_t j = 0; j < channel_count; ++j) {
    Interval acc{0.0, 0.0};
    for (std::size_t k = kCauchyTerms; k-- > 0;)
      acc = series_interval_add(series_interval_scale(acc, rho), Interval::point(table[j][k]));
    // The first factor is assigned, since multiplying into the initial [0, 0] would wipe out the
    // product.
    amplitude = j == 0 ? acc : series_interval_mul(amplitude, acc);
  }
  const ExpBound growth =
      CauchyCache::phase_growth(*context.cache, context.harmonic, {omega_lo, omega_hi}, phi, rho);
  if (!growth.ok) return {};
  const Interval q = Interval::div(Interval::point(t), Interval::point(rho));
  // Subtraction swaps the ends: the greatest q gives the least 1 - q. If t is so close under ρ
  // that q.hi reaches 1, d.lo is not positive and the candidate is dropped.
  const Interval d{next_down(1.0 - q.hi), next_up(1.0 - q.lo)};
  if (d.hi < d.lo || !(d.lo > 0.0)) return {};
  const Interval tail_power = context.order == 24 ? tail_power24_cached(context.tail_cache, t, rho, q)
                                                  : power(q, context.order);
  const Interval tail = Interval::div(tail_power, d);
  const Interval f = series_interval_mul(Interval::point(growth.value), tail);
  const Interval scaled = series_interval_mul(Interval::point(c), amplitude);
  const double bound = series_interval_mul(scaled, f).hi;
  if (!std::isfinite(bound) || bound < 0.0) return {};
  return {true, bound};
}

}  // namespace corvina::dsp
