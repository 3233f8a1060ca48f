/*
 * Encloses the coefficients of a cell polynomial shifted by an uncertain offset, and bounds what
 * is lost when a product of series is cut off after order 23. For the tail, the coefficients are
 * replaced by their magnitudes, and a quick doubling search in plain arithmetic finds a promising
 * radius. A few radii around it then get a rigorous interval bound, and the smallest one wins. A
 * poor radius therefore loosens the bound but cannot make it wrong. The costly 24th powers can be
 * shared between calls for the same x through a cache that its first usable call ties to that x.
 */
#include "dsp/periodic/cell_taylor/bounds.hpp"

#include <cmath>

#include "dsp/periodic/taylor/series.hpp"

namespace corvina::dsp {
namespace {

// The largest radius searched, 2^30, matches the last of the 31 cache slots.
constexpr double kTopRadius = 0x1p30;
constexpr std::size_t kKeptTerms = 24;

bool finite(Interval v) noexcept { return std::isfinite(v.lo) && std::isfinite(v.hi); }

template <std::size_t N>
bool all_finite(const std::array<Interval, N>& s) noexcept {
  for (const Interval& v : s)
    if (!finite(v)) return false;
  return true;
}

// The highest index whose interval is not exactly [0, 0]. A constant and an all-zero series both
// give 0, so callers test all_zero separately.
template <std::size_t N>
std::size_t degree(const std::array<Interval, N>& s) noexcept {
  for (std::size_t k = N - 1; k >= 1; --k)
    if (!s[k].is_zero()) return k;
  return 0;
}

template <std::size_t N>
bool all_zero(const std::array<Interval, N>& s) noexcept {
  for (const Interval& v : s)
    if (!v.is_zero()) return false;
  return true;
}

template <std::size_t N>
std::array<double, N> magnitudes(const std::array<Interval, N>& s) noexcept {
  std::array<double, N> m{};
  for (std::size_t k = 0; k < N; ++k) m[k] = interval_magnitude(s[k]);
  return m;
}

// Σ m_k z^k and z·Σ k m_k z^(k-1), plain round-to-nearest.
template <std::size_t N>
std::pair<double, double> value_and_log_slope(const std::array<double, N>& m, double z) noexcept {
  double value = 0.0;
  double slope = 0.0;
  // The slope stops at k = 1, one Horner step before the value. For m = {1, 2, 3} and z = 2 the
  // value is 17, the slope 14, and the pair returned is {17, 28}.
  for (std::size_t k = N; k-- > 0;) {
    value = value * z + m[k];
    if (k >= 1) slope = slope * z + static_cast<double>(k) * m[k];
  }
  return {value, z * slope};
}

// Horner on coefficient magnitudes. With nothing negative in it, the upper end bounds the size of
// the series for every complex argument of size up to v.hi.
template <std::size_t N>
Interval majorant_at(const std::array<double, N>& m, Interval v) noexcept {
  Interval acc{0.0, 0.0};
  for (std::size_t k = N; k-- > 0;)
    acc = series_interval_add(series_interval_mul(acc, v), Interval::point(m[k]));
  return acc;
}

}  // namespace

int power_of_two_slot(double rho) noexcept {
  const std::uint64_t b = bits_of(rho);
  // The mask covers the sign and the 52 fraction bits, which are all clear in a positive power of
  // two. 8.0 has exponent field 1026 and gives 3; zero gives -1023 and infinity 1024, both turned
  // away by the range test.
  if ((b & 0x800fffffffffffffull) != 0) return -1;
  const int e = static_cast<int>(b >> 52) - 1023;
  return e >= 0 && e <= 30 ? e : -1;
}

// With start = 1 and stop = 8 the list is 1, 4, 8, 16, 32; with both at 1 the repeats drop out and
// 1, 2, 4 remain.
RadiusCandidates radius_candidates(double start, double stop) noexcept {
  const double all[5] = {start, stop / 2 > start ? stop / 2 : start, stop, 2 * stop < kTopRadius ? 2 * stop : kTopRadius,
                         4 * stop < kTopRadius ? 4 * stop : kTopRadius};
  RadiusCandidates out;
  for (double r : all) {
    bool seen = false;
    for (std::size_t j = 0; j < out.count; ++j) seen = seen || out.radius[j] == r;
    if (!seen) out.radius[out.count++] = r;
  }
  return out;
}

CellTaylorBounds CellTaylor::shift_bounds(const CellPolynomial& p, double a, double b) noexcept {
  CellTaylorBounds out;
  for (double c : p.c)
    if (!std::isfinite(c)) return out;
  if (!std::isfinite(a) || !std::isfinite(b) || !(a >= 0.0) || !(b <= 1.0)) return out;
  // With no offset the coefficients carry over as exact points, without the widening of the Horner
  // steps.
  if (a == 0.0 && b == 0.0) {
    for (std::size_t k = 0; k < 8; ++k) out.q[k] = Interval::point(p.c[k]);
    out.ok = 1;
    return out;
  }
  // Horner by (s + T): Q <- Q·(s + T) + c_k, with T the uncertain offset.
  const Interval t{a, b};
  std::array<Interval, 8> q{};
  q[0] = Interval::point(p.c[7]);
  for (int k = 6; k >= 0; --k) {
    const std::size_t top = static_cast<std::size_t>(7 - k);  // degree after this step
    // j runs downwards because q[j] needs q[j-1] from before this step; upwards it would read a
    // value already updated. At k = 6 this sets q[1] to c7, and the line after the loop sets q[0]
    // to T·c7 + c6.
    for (std::size_t j = top; j >= 1; --j) q[j] = series_interval_add(series_interval_mul(t, q[j]), q[j - 1]);
    q[0] = series_interval_add(series_interval_mul(t, q[0]), Interval::point(p.c[static_cast<std::size_t>(k)]));
  }
  if (!all_finite(q)) return out;
  out.q = q;
  out.ok = 1;
  return out;
}

Interval tail_power24(Interval h) noexcept {
  if (h.is_zero()) return {0.0, 0.0};
  Interval acc{1.0, 1.0};
  for (std::size_t i = 0; i < kKeptTerms; ++i) acc = series_interval_mul(acc, h);
  return acc;
}

// Once a slot is filled, h is ignored and the stored power returned, so the caller must pass an h
// that belongs to the same x and 2^e each time. tail_power24_cached ensures this by its key check;
// e must not exceed 30.
Interval TailPowerCache::slot(TailPowerCache& cache, std::uint32_t e, Interval h) noexcept {
  Slot& s = cache.slots[e];
  if (!s.filled) {
    s.value = tail_power24(h);
    s.filled = 1;
  }
  return s.value;
}

Interval tail_power24_cached(TailPowerCache* cache, double x, double rho, Interval h) noexcept {
  const int e = power_of_two_slot(rho);
  // These tests come before the keying, so a call that cannot use the cache does not claim it for
  // its x.
  if (cache == nullptr || !(x > 0.0) || !std::isfinite(x) || e < 0 || !(rho > x)) return tail_power24(h);
  if (!cache->keyed) {
    cache->keyed = 1;
    cache->key = bits_of(x);
  } else if (cache->key != bits_of(x)) {
    return tail_power24(h);
  }
  return TailPowerCache::slot(*cache, static_cast<std::uint32_t>(e), h);
}

// By Cauchy's estimate |g_n| <= G(ρ)/ρ^n, where G is the product built from the majorants, so the
// tail is at most G(ρ)·h^24/(1-h) with h = x/ρ. For h = 1/2 that is G·2^-23. The geometric sum
// needs h < 1; without it, or on overflow, ok stays false and the search goes on to its next
// radius.
TaylorEnclosure::RadiusBound TaylorEnclosure::bound_at_radius(double x, double rho, const Majorants& m,
                                                              std::size_t factor_count,
                                                              TailPowerCache* cache) noexcept {
  const Interval h = rho == 0.0 ? Interval::whole_line() : Interval{next_down(x / rho), next_up(x / rho)};
  if (!finite(h) || !(h.hi < 1.0)) return {};
  const Interval e{next_down(1.0 - h.hi), next_up(1.0 - h.lo)};
  if (!(e.lo > 0.0)) return {};
  const Interval t = tail_power24_cached(cache, x, rho, h);
  const Interval r = Interval::point(rho);
  // The inner majorant bounds |W| on the circle of radius rho, and that bound is the radius at
  // which the outer polynomial is then evaluated.
  const Interval mw = majorant_at(m.inner, r);
  const Interval mp = majorant_at(m.outer, mw);
  Interval mf = majorant_at(m.factors[0], r);
  // Starts from factors[0] without a test, relying on search to refuse an empty list.
  for (std::size_t j = 1; j < factor_count; ++j) mf = series_interval_mul(mf, majorant_at(m.factors[j], r));
  const Interval ratio = Interval::div(t, e);
  const Interval b = series_interval_mul(mf, series_interval_mul(mp, ratio));
  if (!finite(mp) || !finite(mf) || !std::isfinite(b.lo) || !std::isfinite(b.hi) || !(b.hi >= 0.0)) return {};
  return {true, b.hi};
}

TaylorEnclosure TaylorEnclosure::search(const std::array<Interval, 8>& outer, const Series20& inner,
                                        std::span<const Series20> factors, TailPowerCache* cache,
                                        double x) noexcept {
  TaylorEnclosure result;
  if (factors.empty() || factors.size() > 3) return result;
  if (!all_finite(outer) || !all_finite(inner)) return result;
  for (const Series20& f : factors)
    if (!all_finite(f)) return result;
  if (!(inner[0].lo == 0.0 && inner[0].hi == 0.0)) return result;
  if (!std::isfinite(x) || !(x > 0.0)) return result;

  // Exact cases: the product is a polynomial the kept terms hold exactly.
  bool zero_factor = false;
  // The product has degree deg P · deg W plus the degrees of the factors. Degrees 7 and 3 with one
  // factor of degree 2 give 23, so nothing reaches order 24 and the bound is 0; a factor of degree
  // 3 gives 24 and needs the search.
  std::size_t degrees = degree(outer) * degree(inner);
  for (const Series20& f : factors) {
    zero_factor = zero_factor || all_zero(f);
    degrees += degree(f);
  }
  if (all_zero(outer) || zero_factor || degrees < kKeptTerms) {
    result.found = 1;
    result.bound = 0.0;
    return result;
  }

  Majorants m;
  m.outer = magnitudes(outer);
  m.inner = magnitudes(inner);
  for (std::size_t j = 0; j < factors.size(); ++j) m.factors[j] = magnitudes(factors[j]);

  // The starting radius is the least power of two that is at least 1 and greater than x: 1 for x =
  // 0.5, 2 for x = 1, 8 for x = 5. From x = 2^30 up there is none within the limit, and the result
  // stays not found.
  double r0 = 1.0;
  if (!(x < 1.0)) {
    while (r0 <= x && r0 < kTopRadius) r0 *= 2.0;
    if (r0 <= x) return result;
  }

  // The Cauchy estimate G(ρ)/ρ^24 is least where d log G / d log ρ = 24.
  double rho = r0;
  // Doubles the radius while the log slope at the doubled radius is at most 24. With no negative
  // coefficients that slope never falls as ρ grows, so the first excess means the minimum has been
  // passed.
  while (rho < kTopRadius) {
    const double z = 2.0 * rho;
    const auto [a, da] = value_and_log_slope(m.inner, z);
    const auto [b, db] = value_and_log_slope(m.outer, a);
    // Chain rule for log P(W(z)): the log slope of W at z times that of P at W(z). The tests for a
    // and b above zero avoid dividing by zero.
    double d = a > 0.0 && b > 0.0 ? (da / a) * (db / b) : 0.0;
    for (std::size_t j = 0; j < factors.size(); ++j) {
      const auto [f, df] = value_and_log_slope(m.factors[j], z);
      if (f > 0.0) d += df / f;
    }
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(d) || d > static_cast<double>(kKeptTerms)) break;
    rho = z;
  }

  const RadiusCandidates candidates = radius_candidates(r0, rho);
  for (std::size_t i = 0; i < candidates.count; ++i) {
    ++result.evaluations;
    const RadiusBound rb = bound_at_radius(x, candidates.radius[i], m, factors.size(), cache);
    // The strict comparison keeps the earlier radius on a tie. evaluations also counts the radii
    // that gave no bound.
    if (rb.ok && (!result.found || rb.bound < result.bound)) {
      result.found = 1;
      result.bound = rb.bound;
    }
  }
  return result;
}

TaylorEnclosure TaylorEnclosure::build(const std::array<Interval, 8>& outer, const Series20& inner,
                                       std::span<const Series20> factors, double x) noexcept {
  return search(outer, inner, factors, nullptr, x);
}

// For callers that bound several products at the same x: the 24th power for each radius is then
// computed once and reused. With a different x the result is still valid, but the cache does not
// help.
TaylorEnclosure TaylorEnclosure::build_with(const std::array<Interval, 8>& outer, const Series20& inner,
                                            std::span<const Series20> factors, TailPowerCache& cache,
                                            double x) noexcept {
  return search(outer, inner, factors, &cache, x);
}

}  // namespace corvina::dsp
