/*
 * Computes enclosures of a term's eight panel moments by truncated power series in the panel's
 * local variable tau. AmplitudeComponent::prepare multiplies the channel series into one weight
 * series and turns a bound on the remainder into eight radii. PanelSolveContext::prepare
 * separately tabulates the powers of the phase deviation and finds the moment matrix. solve_panel
 * needs both results: it composes the waveform coefficients with the powers, multiplies by the
 * weight, projects through the matrix and widens by the radii. Component and context hold pointers
 * to the plan, which must outlive them and be the same object in both.
 */
#include "synth/phase_reconstruction/integration/solve/amplitude_component.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/cauchy/bounds.hpp"
#include "dsp/enclosure/packed.hpp"
#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {

using dsp::PackedEnclosure;

namespace {

bool finite_all(std::span<const Interval> s) noexcept {
  for (const Interval& v : s)
    if (!zero_rule::finite(v)) return false;
  return true;
}

// NaN, infinities and negative values fail; negative zero passes.
bool usable(double v) noexcept { return std::isfinite(v) && v >= 0.0; }

// The view and the plan (or the component's plan) name the same channels and cell.
bool belongs(const ValidatedControls& view, const AmplitudePlan& plan) noexcept {
  for (std::size_t k = 0; k < 4; ++k) {
    // A channel unset in the view is not compared at all. Set channels are matched by pointer, so
    // an equal copy elsewhere counts as foreign.
    if (view.channels[k].channel == nullptr) continue;
    if (view.channels[k].channel != plan.head.channels[k].channel || view.channels[k].table != plan.head.channels[k].table)
      return false;
  }
  return view.moment_matrix == plan.matrix_cell;
}

// Products with i + j >= N are dropped: for N = 24, a[20] meets only b[0] to b[3]. Each step adds
// to what out already holds, hence the zero start.
template <std::size_t N>
std::array<Interval, N> truncated_product(std::span<const Interval> a, std::span<const Interval> b) noexcept {
  std::array<Interval, N> out{};
  for (std::size_t i = 0; i < a.size() && i < N; ++i) {
    if (a[i].is_zero()) continue;
    for (std::size_t j = 0; j < b.size() && i + j < N; ++j) out[i + j] = PackedEnclosure::enclose_step(out[i + j], a[i], b[j]);
  }
  return out;
}

}  // namespace

std::optional<ChannelSeries> ChannelFactor::apply(const AffineWeight& factor, const ChannelSeries& channel) noexcept {
  if (!zero_rule::finite(factor.slope) || !zero_rule::finite(factor.offset) || !finite_all(channel)) return std::nullopt;
  ChannelSeries y{};
  for (std::size_t k = 0; k < kChannelCoefficients; ++k) y[k] = zero_rule::mul(channel[k], factor.slope);
  // The offset belongs to the constant coefficient alone: 0.25 + 0.5 tau with slope 2 and offset
  // -0.5 becomes 0 + 1 tau. The check that follows catches an overflow from finite inputs.
  y[0] = zero_rule::add(y[0], factor.offset);
  if (!finite_all(y)) return std::nullopt;
  return y;
}

// Accepts one to three finite series and records each degree, which product uses to keep its loops
// short.
std::optional<FactorSet> FactorSet::gather(std::span<const ChannelSeries> series) noexcept {
  if (series.empty() || series.size() > 3) return std::nullopt;
  FactorSet set;
  for (std::size_t s = 0; s < series.size(); ++s) {
    if (!finite_all(series[s])) return std::nullopt;
    set.series[s] = series[s];
    set.degrees[s] = ControlChannel::degree_of(series[s]);
  }
  set.count = series.size();
  return set;
}

std::optional<WeightSeries> FactorSet::product(const FactorSet& set) noexcept {
  sync::ensure(set.count >= 1 && set.count <= 3, "factor set holds one to three series");
  WeightSeries p{};
  std::copy(set.series[0].begin(), set.series[0].end(), p.begin());
  std::uint64_t dp = std::min<std::uint64_t>(set.degrees[0], 24);
  for (std::uint64_t s = 1; s < set.count; ++s) {
    const std::uint64_t ds = set.degrees[s];
    // The degree is capped at 24, the last slot. Three factors of degree 10 give 20, then 24
    // rather than 30, and in the last pass i = 20 takes j only up to 4. Since dn is never below
    // dp, dn - i cannot wrap below zero.
    const std::uint64_t dn = std::min<std::uint64_t>(dp + ds, 24);
    WeightSeries r{};
    for (std::uint64_t i = 0; i <= dp; ++i)
      for (std::uint64_t j = 0; j <= std::min(ds, dn - i); ++j)
        if (!p[i].is_zero() && !set.series[s][j].is_zero())
          r[i + j] = zero_rule::add(r[i + j], Interval::mul(p[i], set.series[s][j]));
    p = r;
    dp = dn;
  }
  if (!finite_all(p)) return std::nullopt;
  return p;
}

std::optional<FactorSet> FactorSet::gather_channels(const ChannelSeries& ch1, const ChannelSeries& ch3,
                                                    const ChannelSeries& ch2, const AffineWeight* factors,
                                                    std::uint64_t count) noexcept {
  // Two factors plus the amplitude series fill the three slots. With count 0 the factors pointer
  // is not read and the set holds the amplitude alone.
  if (count > 2) return std::nullopt;
  std::array<ChannelSeries, 3> gathered{};
  gathered[0] = ch1;
  for (std::uint64_t f = 0; f < count; ++f) {
    const std::uint8_t tag = factors[f].tag;
    // The parameters arrive in the order 1, 3, 2, so tag 1 picks the second parameter and other
    // nonzero tags the third.
    const ChannelSeries& source = tag == 0 ? ch1 : tag == 1 ? ch3 : ch2;
    const auto y = ChannelFactor::apply(factors[f], source);
    if (!y) return std::nullopt;
    gathered[f + 1] = *y;
  }
  return gather(std::span<const ChannelSeries>(gathered.data(), count + 1));
}

std::array<Interval, 25> majorant_points(const std::array<double, 25>& m) noexcept {
  std::array<Interval, 25> out{};
  for (std::size_t k = 0; k < 25; ++k) out[k] = zero_rule::point(m[k]);
  return out;
}

// Sums m[k] times d to the power k, with p holding that power at the top of each pass. For m = 1,
// 2, 3 and d = 0.5 tau the result is 1 + tau + 0.75 tau^2. When d has no constant term, power k
// starts at tau^k, so 25 rows give every coefficient through degree 24.
WeightSeries majorant_composition(const std::array<Interval, 25>& m, const ChannelSeries& d) noexcept {
  WeightSeries acc{};
  WeightSeries p{};
  p[0] = {1.0, 1.0};
  for (std::size_t k = 0; k < 25; ++k) {
    if (!m[k].is_zero())
      for (std::size_t j = 0; j < 25; ++j) acc[j] = zero_rule::add(acc[j], zero_rule::mul(m[k], p[j]));
    // The power must advance even when m[k] is zero, or later rows would use the wrong exponent.
    p = taylor_product_25(p, d);
  }
  return acc;
}

std::array<double, 8> component_radii(const std::array<Interval, 8>& weights, double r) noexcept {
  std::array<double, 8> out{};
  for (std::size_t i = 0; i < 8; ++i)
    out[i] = (weights[i].is_zero() || r == 0.0) ? 0.0 : Interval::mul(weights[i], zero_rule::point(r)).hi;
  return out;
}

Series24 taylor_product_24(std::span<const Interval> a, std::span<const Interval> b) noexcept {
  return truncated_product<24>(a, b);
}

WeightSeries taylor_product_25(std::span<const Interval> a, std::span<const Interval> b) noexcept {
  return truncated_product<25>(a, b);
}

Series24 taylor_product_24_packed(std::uint8_t packed, std::span<const Interval> a, std::span<const Interval> b) noexcept {
  if (packed == 0) return taylor_product_24(a, b);
  Series24 out{};
  for (std::size_t i = 0; i < a.size() && i < 24; ++i) {
    if (a[i].is_zero()) continue;
    // The span is cut so that the write ends at out[23]: i = 20 leaves room for four entries, or
    // fewer if b is shorter.
    const std::size_t n = std::min(24 - i, b.size());
    PackedEnclosure::enclose(1, b.first(n), std::span<Interval>(out.data() + i, n), a[i]);
  }
  return out;
}

// Bounds the integrand's part beyond degree 23 over the whole panel. The Cauchy estimate comes
// first; only when it finds nothing is the costlier expansion over the full panel done. A default
// result, with ok false, reports that this expansion or the weight product failed.
TruncationBound AmplitudeComponent::truncation_bound(const AmplitudePlan& plan, const FrameRecord& frame,
                                                     const FactorSet& midpoint, const AffineWeight* factors,
                                                     std::uint64_t count, dsp::TailPowerCache* extra,
                                                     ChannelZeroSeries channel_zero) noexcept {
  const double ma = zero_rule::mag(plan.tau_start);
  const double mc = zero_rule::mag(plan.tau_end);
  // The larger distance of the two panel ends from the centre in tau, about 1 because tau is
  // scaled by the half-width.
  const double rho = ma != ma ? mc : (mc > ma || mc != mc ? mc : ma);

  dsp::CauchyCache cache = dsp::CauchyCache::make(std::span<const Interval>(channel_zero.data, channel_zero.length));
  std::array<std::span<const Interval>, 3> slots{};
  for (std::uint64_t s = 0; s < midpoint.count; ++s) slots[s] = std::span<const Interval>(midpoint.series[s]);
  const dsp::CauchyResult cauchy =
      dsp::CauchyBounds::evaluate(cache, std::span<const std::span<const Interval>>(slots.data(), midpoint.count),
                                  frame.cauchy_parameter, 24, extra, frame.coefficient_bound(0), rho);
  // A found bound is final even if it is not usable; ok is then false and the fallback is not
  // tried.
  if (cauchy.found) return {usable(cauchy.bound), cauchy.bound};

  // The centre is the interval from c to d instead of the midpoint, so the coefficients hold for
  // an expansion about any point of the panel. That is what lets coefficient 24 bound the Taylor
  // remainder.
  const auto wide = PanelChannelSeries::expand(plan.head, plan.n, plan.packed, {plan.c, plan.d}, plan.e);
  if (!wide) return {};
  const auto set = FactorSet::gather_channels(wide->lanes[1], wide->lanes[3], wide->lanes[2], factors, count);
  if (!set) return {};
  const auto w = FactorSet::product(*set);
  if (!w) return {};
  // The constant term stays zero because the composition needs the deviation of the phase, not the
  // phase itself. A NaN end is widened to infinity so that it cannot shrink the bound.
  ChannelSeries d{};
  for (std::size_t k = 1; k < kChannelCoefficients; ++k) {
    const Interval v = wide->lanes[0][k];
    Interval m = zero_rule::magnitude(v);
    if (v.lo != v.lo || v.hi != v.hi) m = {v.lo != v.lo ? -INFINITY : m.lo, INFINITY};
    d[k] = m;
  }
  std::array<double, 25> bounds{};
  for (std::size_t k = 0; k < 25; ++k) bounds[k] = frame.coefficient_bound(k);
  const WeightSeries y = majorant_composition(majorant_points(bounds), d);
  Interval s{0.0, 0.0};
  // Coefficient 24 of weight times waveform: each w[i] pairs with y[24 - i], for example w[1] with
  // y[23].
  for (std::size_t i = 0; i < 25; ++i) s = zero_rule::add(s, zero_rule::mul(zero_rule::magnitude((*w)[i]), y[24 - i]));
  const Interval r = zero_rule::point(rho);
  double bound = 0.0;
  if (!r.is_zero()) {
    // One product here and 23 in the loop give rho^24. If rho is zero the remainder vanishes and
    // the bound stays 0.
    Interval q = Interval::mul({1.0, 1.0}, r);
    for (int i = 0; i < 23; ++i) q = Interval::mul(q, r);
    // The zero test avoids multiplying zero by an infinite factor.
    bound = (s.is_zero() || q.is_zero()) ? 0.0 : Interval::mul(s, q).hi;
  }
  return {usable(bound), bound};
}

// Validates before computing: code 1 for inputs that do not match, code 2 for a value that is not
// finite or a bound that is not usable. The returned component points at the plan and frame, so
// both must stay alive and in place.
std::expected<AmplitudeComponent, AmplitudeComponentError> AmplitudeComponent::prepare(
    const ValidatedControls& view, const AmplitudePlan& plan, const FrameRecord& frame, const AffineWeight* factors,
    std::uint64_t count, dsp::TailPowerCache* extra, ChannelZeroSeries channel_zero) noexcept {
  if (!belongs(view, plan) || count > 2) return std::unexpected(AmplitudeComponentError{1});
  for (std::uint64_t f = 0; f < count; ++f)
    if (!zero_rule::finite(factors[f].slope) || !zero_rule::finite(factors[f].offset))
      return std::unexpected(AmplitudeComponentError{2});
  const auto midpoint = FactorSet::gather_channels(plan.channels[1], plan.channels[3], plan.channels[2], factors, count);
  if (!midpoint) return std::unexpected(AmplitudeComponentError{2});
  const auto w = FactorSet::product(*midpoint);
  if (!w) return std::unexpected(AmplitudeComponentError{2});
  for (std::size_t k = 0; k < 25; ++k)
    if (!usable(frame.coefficient_bound(k))) return std::unexpected(AmplitudeComponentError{2});
  // The series must be the plan's own channel 0, checked by address and length; a copy with equal
  // values is refused.
  if (channel_zero.data != plan.channels[0].data() || channel_zero.length != kChannelCoefficients)
    return std::unexpected(AmplitudeComponentError{1});
  const TruncationBound r = truncation_bound(plan, frame, *midpoint, factors, count, extra, channel_zero);
  if (!r.ok) return std::unexpected(AmplitudeComponentError{2});
  const std::array<double, 8> radii = component_radii(plan.weights, r.bound);
  // A usable bound can still overflow when multiplied by a weight, so the radii are checked again.
  for (double v : radii)
    if (!usable(v)) return std::unexpected(AmplitudeComponentError{2});
  return AmplitudeComponent{&plan, &frame, *w, radii, r.bound};
}

// Row k is row k - 1 times the deviation, so rows must be filled in order. The deviation omits the
// constant coefficient, which makes row k start at tau^k. Hence 24 rows suffice through degree 23;
// count must not exceed 24.
void PanelSolveContext::fill_powers(const AmplitudePlan& plan, PowersTable& rows, std::size_t count) noexcept {
  ChannelSeries delta{};
  for (std::size_t k = 1; k < kChannelCoefficients; ++k) delta[k] = plan.channels[0][k];
  // Clearing comes first because the packed step adds into the row, and rows from count upward
  // must read as zero.
  rows = {};
  rows[0][0] = {1.0, 1.0};
  for (std::size_t k = 1; k < count; ++k) {
    if (plan.packed != 0) {
      for (std::size_t i = 0; i < 24; ++i) {
        if (rows[k - 1][i].is_zero()) continue;
        const std::size_t n = std::min<std::size_t>(24 - i, kChannelCoefficients);
        PackedEnclosure::enclose(1, std::span<const Interval>(delta.data(), n), std::span<Interval>(rows[k].data() + i, n),
                                 rows[k - 1][i]);
      }
    } else {
      rows[k] = taylor_product_24(rows[k - 1], delta);
    }
  }
}

// The context points into the scratch, so preparing another panel with the same scratch overwrites
// this one's powers.
std::expected<PanelSolveContext, BernsteinMomentError> PanelSolveContext::prepare(const AmplitudePlan& plan,
                                                                                 PanelSolveScratch& scratch) noexcept {
  PowersTable& rows = scratch.powers;
  fill_powers(plan, rows, 24);
  // for_plan raises this flag only when it builds into the scratch, so it has to be cleared
  // beforehand.
  scratch.matrix.inline_matrix = 0;
  const auto matrix = BernsteinMomentMatrix::for_plan(plan, scratch.matrix);
  if (!matrix) return std::unexpected(matrix.error());
  return PanelSolveContext{&plan, &rows, *matrix};
}

// Moment i is the sum over j of g[j] times entry (i, j). Working column by column lets one
// coefficient multiply eight values in a single packed call.
std::array<Interval, 8> BernsteinMomentMatrix::project(std::uint8_t packed, const Series24& g, const BernsteinMomentMatrix& m) noexcept {
  std::array<Interval, 8> acc{};
  for (std::size_t j = 0; j < 24; ++j) {
    if (g[j].is_zero()) continue;
    std::array<Interval, 8> column{};
    for (std::size_t i = 0; i < 8; ++i) column[i] = m.entries[i][j];
    if (packed != 0) {
      PackedEnclosure::enclose(1, column, acc, g[j]);
    } else {
      for (std::size_t i = 0; i < 8; ++i) acc[i] = PackedEnclosure::enclose_step(acc[i], g[j], column[i]);
    }
  }
  return acc;
}

std::expected<std::array<Interval, 8>, std::uint8_t> AmplitudeComponent::solve_panel(const ValidatedControls& view,
                                                                              const AmplitudeComponent& component,
                                                                              const FrameRecord& frame,
                                                                              const PanelSolveContext& context,
                                                                              const WaveformCoefficients& q) noexcept {
  const AmplitudePlan& plan = *component.plan;
  // Component, context and frame are matched by address, so results prepared from another plan
  // object are refused even if its values are equal.
  if (!belongs(view, plan) || &frame != component.frame || context.plan != component.plan || !q.present)
    return std::unexpected(std::uint8_t{2});
  if (!finite_all(q.q)) return std::unexpected(std::uint8_t{2});
  Series24 f{};
  // Adds q[k] times power k into f, composing the waveform with the phase deviation. Only q[0] to
  // q[23] enter; q[24] merely has to be finite.
  for (std::size_t k = 0; k < 24; ++k) PackedEnclosure::enclose(plan.packed, (*context.powers)[k], f, q.q[k]);
  const Series24 g = taylor_product_24_packed(plan.packed, component.weight, f);
  std::array<Interval, 8> mu = BernsteinMomentMatrix::project(plan.packed, g, *context.matrix);
  for (std::size_t i = 0; i < 8; ++i) {
    const double r = component.radii[i];
    if (!usable(r)) return std::unexpected(std::uint8_t{2});
    // The series stops at degree 23, so the radius is added on both sides to cover the rest.
    // Widening can overflow, which the next check turns into code 2.
    mu[i] = Interval::add(mu[i], {-r, r});
    if (!zero_rule::finite(mu[i])) return std::unexpected(std::uint8_t{2});
    if (!zero_rule::finite(Interval::add(mu[i], {-0.0, 0.0}))) return std::unexpected(std::uint8_t{2});
    const dsp::MidpointRadius mr = Interval::midpoint_radius(mu[i].lo, mu[i].hi);
    if (!usable(mr.radius)) return std::unexpected(std::uint8_t{2});
  }
  return mu;
}

}  // namespace corvina::synth
