// The per-polynomial caches of the Cauchy bounds: coefficient magnitudes,
// slope sums of the radius search and the ring of five phase plans.
#include <cmath>

#include "dsp/cauchy/bounds.hpp"
#include "dsp/periodic/taylor/series.hpp"

namespace corvina::dsp {
namespace {

// Compares bit patterns, so only the identical ρ matches. The pointer leads into the ring, and its
// plan may describe another radius after the next phase_magnitude call that misses.
PhasePlan* find_plan(CauchyCache& cache, double rho) noexcept {
  for (PhasePlan& plan : cache.plans)
    if (plan.state != PhasePlan::kEmpty && plan.radius == bits_of(rho)) return &plan;
  return nullptr;
}

// The last multiplication by r leaves out m[0], because a constant phase does not change the
// modulus. With m[1] = 2, m[2] = 3 and ρ = 2 the result encloses (3·2 + 2)·2 = 16.
Interval phase_sum(const Magnitudes20& m, double rho) noexcept {
  const Interval r = Interval::point(rho);
  Interval acc{0.0, 0.0};
  for (std::size_t k = kCauchyTerms - 1; k >= 1; --k)
    acc = series_interval_add(series_interval_mul(acc, r), Interval::point(m[k]));
  return series_interval_mul(acc, r);
}

ExpBound growth_of(Interval omega, Interval phi) noexcept {
  // A NaN end product makes the whole line, whose upper end is +inf.
  const double g = omega.is_zero() || phi.is_zero() ? 0.0 : Interval::mul(omega, phi).hi;
  return exp_upper_bound(g, 0.0);
}

}  // namespace

CauchyCache CauchyCache::make(std::span<const Interval> coefficients) noexcept {
  CauchyCache cache;
  cache.coefficients = coefficients;
  return cache;
}

const Magnitudes20& CauchyCache::magnitudes(CauchyCache& cache) noexcept {
  if (cache.magnitudes_present != 1) {
    cache.magnitude_values = coefficient_magnitudes(cache.coefficients);
    cache.magnitudes_present = 1;
  }
  return cache.magnitude_values;
}

// Slots are keyed by h alone, so m must be this cache's own magnitudes. A negative slot means h is
// not a cached power; the sum is then computed and not stored.
double CauchyCache::phase_slope(CauchyCache& cache, const Magnitudes20& m, double h) noexcept {
  const int e = power_of_two_slot(h);
  if (e >= 0 && (cache.slope_valid >> e & 1u)) return cache.slopes[static_cast<std::size_t>(e)];
  double v = 19.0 * m[19];
  for (std::size_t k = 18; k >= 1; --k) v = v * h + static_cast<double>(k) * m[k];
  const double s = v * h;
  if (e >= 0) {
    cache.slopes[static_cast<std::size_t>(e)] = s;
    cache.slope_valid |= 1u << e;
  }
  return s;
}

Interval CauchyCache::phase_magnitude(CauchyCache& cache, double rho) noexcept {
  if (power_of_two_slot(rho) < 0) return phase_sum(magnitudes(cache), rho);
  if (const PhasePlan* plan = find_plan(cache, rho)) return plan->phase_magnitude;
  const Interval phi = phase_sum(magnitudes(cache), rho);
  // Takes the slots in turn, overwriting the oldest plan once the ring is full. Its old growth and
  // harmonic stay behind, and kMagnitudeOnly keeps phase_growth from reading them.
  PhasePlan& plan = cache.plans[cache.next_plan];
  plan.state = PhasePlan::kMagnitudeOnly;
  plan.radius = bits_of(rho);
  plan.phase_magnitude = phi;
  cache.next_plan = (cache.next_plan + 1) % cache.plans.size();
  return phi;
}

ExpBound CauchyCache::phase_growth(CauchyCache& cache, std::uint64_t harmonic, Interval omega, Interval phi,
                                   double rho) noexcept {
  PhasePlan* plan = find_plan(cache, rho);
  if (plan == nullptr) return growth_of(omega, phi);
  // A hit compares only the harmonic, so omega and phi must be the values belonging to that
  // harmonic and ρ. Failures are remembered too and come back as not ok without another
  // evaluation; a different harmonic replaces the stored growth.
  if ((plan->state == PhasePlan::kUncertified || plan->state == PhasePlan::kCertified) &&
      plan->harmonic == harmonic)
    return {plan->state == PhasePlan::kCertified, plan->growth};
  const ExpBound g = growth_of(omega, phi);
  plan->state = g.ok ? PhasePlan::kCertified : PhasePlan::kUncertified;
  plan->growth = g.value;
  plan->harmonic = harmonic;
  return g;
}

}  // namespace corvina::dsp
