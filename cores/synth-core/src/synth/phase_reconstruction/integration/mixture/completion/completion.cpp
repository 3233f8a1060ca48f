/*
 * Encloses eight moments for each of a sample's 32 sub-intervals by adaptive bisection. run builds
 * the control view and hands it to complete_sample, which prepares a shared context and calls
 * complete_interval for each sub-interval in turn. A panel is first tried by stable_panel against
 * per-moment tolerances; if that does not settle it, its crude hull is offered to the boundary
 * budget, and if that is refused the panel is halved. The work counters run through the whole
 * sample and also serve as budgets, and the context carries anchors, caches and scratch from panel
 * to panel. The first failure ends the sample.
 */
#include "synth/phase_reconstruction/integration/mixture/completion/completion.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "dsp/numerics/float_bits.hpp"
#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/affine/carrier.hpp"
#include "synth/phase_reconstruction/integration/mixture/reader_polynomial/completion.hpp"

namespace corvina::synth {
namespace {

constexpr std::uint32_t kCounterMax = std::numeric_limits<std::uint32_t>::max();

// Only NaN differs from itself; it becomes the whole line, so an unknown value widens a result
// instead of posing as a point.
Interval point_of(double x) noexcept { return x == x ? Interval::point(x) : Interval::whole_line(); }

// Adds n, or stores the maximum and reports the overflow.
bool bump(std::uint32_t& counter, std::uint64_t n) noexcept {
  // Compares n with the room left, so the 32-bit sum cannot wrap: with the counter one below the
  // maximum, n = 2 exceeds 1 and the counter saturates.
  if (n > static_cast<std::uint64_t>(kCounterMax - counter)) {
    counter = kCounterMax;
    return false;
  }
  counter += static_cast<std::uint32_t>(n);
  return true;
}

// Degree 0 is not enough, because c_0 may still have width. Only when both ends agree can
// stable_panel pass c_0.lo on as the channel's exact value.
bool is_constant(const ValidatedChannel& channel) noexcept {
  const Interval c0 = channel.channel->coefficients[0];
  return channel.degree == 0 && c0.lo == c0.hi;
}

// The eight moments' acceptance: finite ends and a radius within tolerance.
bool accepted(const MomentSet& r, const MomentValues& tol) noexcept {
  for (std::size_t k = 0; k < 8; ++k) {
    const double lo = r[k].lo;
    const double hi = r[k].hi;
    if (!std::isfinite(lo) || !std::isfinite(hi)) return false;
    // Halving before adding keeps two large finite ends from overflowing. The midpoint is rounded,
    // so the distances to both ends are taken, each rounded up, and the larger one counts: [1, 3]
    // has midpoint 2 and radius 1, apart from rounding.
    const double mid = hi * 0.5 + lo * 0.5;
    const double below = Interval::sub(Interval::point(mid), Interval::point(lo)).hi;
    const double above = Interval::sub(Interval::point(hi), Interval::point(mid)).hi;
    const double radius = above > below ? above : below;
    // The negated form also rejects a NaN tolerance.
    if (!(radius <= tol[k])) return false;
  }
  return true;
}

// Bundles references to the state of one complete_interval call, so it must not outlive that call.
// fail adds the sub-interval and the work counters to the panel where the failure arose.
struct Solver {
  const CompletionRequest& request;
  const PhaseTrajectory& trajectory;
  std::uint64_t i;
  PhaseMixtureWork& work;
  CompletionContext& context;

  PhaseMixtureIntegrationError fail(PhaseMixtureFailure failure, double t0, double t1) const noexcept {
    return {failure, i, t0, t1, work};
  }
};

// What a stable attempt ends in: accepted with its enclosures, over to the
// boundary path, or a failure of the whole call.
struct StableResult {
  enum class Kind : std::uint8_t { Accepted, Boundary, Failed } kind = Kind::Boundary;
  MomentSet moments{};
  PhaseMixtureIntegrationError error{};
};

// A default result already has kind Boundary, which sends the panel on to the hull.
StableResult to_boundary() noexcept { return {}; }
StableResult failed(const PhaseMixtureIntegrationError& e) noexcept {
  StableResult r;
  r.kind = StableResult::Kind::Failed;
  r.error = e;
  return r;
}
StableResult accept_or_boundary(const MomentSet& r, const MomentValues& tol) noexcept {
  StableResult out;
  if (!accepted(r, tol)) return out;
  out.kind = StableResult::Kind::Accepted;
  out.moments = r;
  return out;
}

// items[j] and frames[j] belong together. The frames are pointers, and anchored_moments uses their
// addresses to find matching anchors.
struct KeptComponents {
  std::array<AmplitudeComponent, 4> items{};
  std::array<const FrameRecord*, 4> frames{};
  std::uint64_t count = 0;
};

// The anchor path: moments from shifted derivative anchors at the sample
// centre, or nothing (the caller falls back). A counter overflow is a failure.
std::variant<std::monostate, MomentSet, PhaseMixtureIntegrationError> anchored_moments(
    const Solver& s, const KeptComponents& kept, const PanelSolveContext& sc, const AmplitudePlan& plan,
    const MomentValues& tails, const MomentValues& tol, double t0, double t1) noexcept {
  const std::uint64_t m = kept.count;
  DerivativeAnchors& anchors = s.context.anchors;
  // Charges the kept components as refinements before failing, as the other exits that drop
  // prepared components do.
  auto overflow = [&]() -> PhaseMixtureIntegrationError {
    bump(s.work.taylor_preflight_refinements, m);
    return s.fail(PhaseMixtureFailure::WorkBudgetExceeded, t0, t1);
  };
  auto anchored = [&](const FrameRecord* frame) {
    for (const DerivativeAnchor& a : anchors.entries)
      if (a.frame == frame) return true;
    return false;
  };
  // Anchors stay in the context between panels, so they are rebuilt only when a kept frame has
  // none. One missing frame replaces the whole set, so afterwards it holds just the frames of this
  // panel.
  bool all_anchored = true;
  for (std::uint64_t j = 0; j < m; ++j) all_anchored = all_anchored && anchored(kept.frames[j]);
  if (!all_anchored) {
    if (!bump(s.work.derivative_anchor_builds, m)) return overflow();
    const CellTaylorSlots prepared = prepare_cell_taylors(kept.frames, m, s.context.centre);
    anchors = DerivativeAnchors{};
    for (std::uint64_t j = 0; j < m; ++j)
      if (prepared.slots[j]) DerivativeAnchors::store(anchors, *kept.frames[j], s.context.centre, *prepared.slots[j]);
    // Preparation can leave a slot empty; a frame still without an anchor sends the panel to the
    // direct solve.
    for (std::uint64_t j = 0; j < m; ++j)
      if (!anchored(kept.frames[j])) return std::monostate{};
  }
  MomentSet sum{};
  for (std::uint64_t j = 0; j < m; ++j) {
    if (!bump(s.work.derivative_anchor_shifts, 1)) return overflow();
    // Moves the anchor from the sample centre to coefficient 0 of the plan's phase channel, the
    // point where the direct solve would prepare its coefficients afresh.
    const std::optional<TaylorCoefficients25> shifted =
        DerivativeAnchors::shift(anchors, *kept.frames[j], plan.channels[kPhaseChannel][0]);
    if (!shifted) return std::monostate{};
    if (!bump(s.work.derivative_anchor_completion_attempts, 1)) return overflow();
    WaveformCoefficients q;
    q.present = true;
    q.q = *shifted;
    const auto moments = AmplitudeComponent::solve_panel(*s.request.controls, kept.items[j], *kept.frames[j], sc, q);
    if (!moments) return std::monostate{};
    for (std::size_t k = 0; k < 8; ++k) sum[k] = Interval::add(sum[k], (*moments)[k]);
  }
  const std::optional<MomentSet> r = widen_by_tails(sum, tails);
  // Completion attempts are counted only once the midpoints pass. A fallback leaves that counter
  // alone, because the direct solve counts its own attempts; the caller still checks the radii.
  if (!r || !ReaderPolynomial::midpoints_within(*r, tol)) return std::monostate{};
  if (!bump(s.work.taylor_completion_attempts, m)) return s.fail(PhaseMixtureFailure::WorkBudgetExceeded, t0, t1);
  return *r;
}

// Tries three ways to enclose the moments, in order: the reader polynomial, shifted anchors, then
// a direct Taylor solve. Before them, a preflight sums the radii already known and gives up early
// if they are too large. A Boundary result is not an error: the caller goes on to the hull and, if
// need be, the split. Only exhausted budgets, counter overflows and failure codes from the reader
// end the call.
StableResult stable_panel(const Solver& s, const CompletionPanel& panel, const PanelWeights& w,
                          const MomentValues& tol, Interval frequency, Interval position) noexcept {
  const CompletionRequest& request = s.request;
  const ValidatedControls& view = *request.controls;
  const RateBoundGeometry& bound = *request.geometry;
  PhaseMixtureWork& work = s.work;
  const double t0 = panel.t0;
  const double t1 = panel.t1;
  const double c = view.error_bounds[kFrequencyChannel].hi;

  // The caller has checked that c is finite and not negative, so [-c, c] is an ordered interval.
  const Interval widened = Interval::add(frequency, {-c, c});
  const ValidatedChannel& pos = view.channels[kPositionChannel];
  const ValidatedChannel& freq = view.channels[kFrequencyChannel];
  const GeometryLocation location =
      MixtureGeometry::locate(bound, is_constant(pos), is_constant(freq), position, frequency, widened,
                              pos.channel->coefficients[0].lo, freq.channel->coefficients[0].lo);
  // Frequency mode 2 is left to the hull path and counts as a boundary panel, not a stable one.
  if (location.frequency_mode == 2) {
    ++work.boundary_panels;
    return to_boundary();
  }
  ++work.stable_panels;

  const VariationBound v = MixtureGeometry::variation_bound(bound, location, view.error_bounds[kPhaseChannel].hi,
                                                            view.error_bounds[kPositionChannel].hi, c);
  const std::optional<Interval> a = ValidatedControls::amplitude_on_panel(view, s.i, t0, t1);
  if (!v.available || !a) return to_boundary();
  const std::optional<double> x = panel_tail_bound(*a, view.error_bounds[kAmplitudeChannel],
                                                   bound.geometry->carrier_scale, v.bound, {0.0, 0.0}, 0.0);
  // The negated comparison rejects NaN along with negative bounds.
  if (!x || !(*x >= 0.0) || !std::isfinite(*x)) return to_boundary();
  const MomentValues tails = tail_bounds(w.w, *x);

  sync::ensure(location.term_count <= 4, "range end index out of range for slice of length 4");
  std::array<Interval, 8> acc{};
  // acc starts from the tail bounds and gains each component's radii, giving a running estimate of
  // the error before any moment is solved.
  for (std::size_t k = 0; k < 8; ++k) acc[k] = point_of(tails[k]);
  // The cache is used only for the full panel [0, 1]. It lives in the context, so the first panel
  // of each sub-interval can share it. Comparing bits accepts +0.0 but not -0.0.
  dsp::TailPowerCache* extra =
      (dsp::bits_of(t0) == dsp::bits_of(0.0) && t1 == 1.0) ? &s.context.whole_interval_cache : nullptr;
  std::optional<AmplitudePlan> plan;
  KeptComponents kept;
  auto refine = [&]() {
    work.taylor_preflight_refinements += static_cast<std::uint32_t>(kept.count);
    return to_boundary();
  };
  for (std::uint64_t t = 0; t < location.term_count; ++t) {
    const GeometryTerm& term = location.terms[t];
    const FrameRecord& frame = AffineCarrier::term_frame(bound, term);
    // A frame with zero amplitude bound adds nothing to the moments, so it is skipped before it
    // can use up component budget.
    if (frame.amplitude_bound() == 0.0) {
      ++work.zero_components;
      continue;
    }
    // Component attempts and hull reads draw on one budget, as in complete_interval. The sum is
    // formed in 64 bits so that two large 32-bit counters cannot wrap.
    if (static_cast<std::uint64_t>(work.component_attempts) + work.reader_hull_calls >= request.limits.component_budget) {
      work.taylor_preflight_refinements += static_cast<std::uint32_t>(kept.count);
      return failed(s.fail(PhaseMixtureFailure::ComponentBudgetExceeded, t0, t1));
    }
    ++work.component_attempts;
    const std::array<AffineWeight, 2> factors = FactorSet::term_factors(term);
    // The plan depends on the panel and not on the term, so the first non-zero term builds it and
    // later terms reuse it.
    if (!plan) {
      auto built = AmplitudePlan::build(view, s.i, w.w, t0, t1);
      if (!built) {
        ++work.taylor_preparation_failures;
        return refine();
      }
      plan = *built;
    }
    // Points into the plan's own storage, so the plan must stay in place while the series is in
    // use.
    const ChannelZeroSeries channel_zero{plan->channels[kPhaseChannel].data(), kChannelCoefficients};
    auto component = AmplitudeComponent::prepare(view, *plan, frame, factors.data(), 2, extra, channel_zero);
    if (!component) {
      ++work.taylor_preparation_failures;
      return refine();
    }
    sync::ensure(kept.count < 4, "index out of bounds: the len is 4 but the index is 4");
    kept.items[kept.count] = *component;
    kept.frames[kept.count] = &frame;
    ++kept.count;
    for (std::size_t k = 0; k < 8; ++k) acc[k] = Interval::add(acc[k], point_of(component->radii[k]));
  }
  // If even the lower end of the summed radii exceeds a tolerance, the panel is given up here,
  // before the costlier solves.
  for (std::size_t k = 0; k < 8; ++k)
    if (acc[k].lo > tol[k]) return refine();

  const std::uint64_t m = kept.count;
  // With each term skipped the sum is zero and only the tails remain. No plan was built in this
  // case, so this branch must return before the code below dereferences it.
  if (m == 0) {
    MomentSet zero{};
    const std::optional<MomentSet> r = widen_by_tails(zero, tails);
    if (!r) return to_boundary();
    return accept_or_boundary(*r, tol);
  }
  PanelSolveScratch& scratch = s.context.power_scratch;
  // The reader yields moments, a failure code or neither. Moments are final here, even if their
  // radii then send the panel to the boundary path; only the third outcome falls through to the
  // Taylor routes.
  const ReaderPolynomialOutcome reader =
      ReaderPolynomial::complete_panel(bound, location, view, *plan, w.w, *a, *x, work, scratch, extra);
  if (const auto* r = std::get_if<MomentSet>(&reader.result)) {
    if (!bump(work.taylor_completion_attempts, m)) return failed(s.fail(PhaseMixtureFailure::WorkBudgetExceeded, t0, t1));
    return accept_or_boundary(*r, tol);
  }
  if (const auto* code = std::get_if<PhaseMixtureFailure>(&reader.result)) {
    bump(work.taylor_preflight_refinements, m);
    return failed(s.fail(*code, t0, t1));
  }
  if (!bump(work.reader_polynomial_fallbacks, 1)) {
    bump(work.taylor_preflight_refinements, m);
    return failed(s.fail(PhaseMixtureFailure::WorkBudgetExceeded, t0, t1));
  }

  // The powers are cleared once per sample, by the first panel to get this far, since the flag
  // lives in the context.
  if (!s.context.power_scratch_ready) {
    scratch.powers = PowersTable{};
    s.context.power_scratch_ready = true;
  }
  const auto sc = PanelSolveContext::prepare(*plan, scratch);

  // Anchors need both a prepared solve context and a sample centre. If the route yields nothing,
  // the fallback is counted and the direct solve below takes over.
  if (sc && s.context.has_centre) {
    auto anchored = anchored_moments(s, kept, *sc, *plan, tails, tol, t0, t1);
    if (const auto* e = std::get_if<PhaseMixtureIntegrationError>(&anchored)) return failed(*e);
    if (const auto* r = std::get_if<MomentSet>(&anchored)) return accept_or_boundary(*r, tol);
    if (!bump(work.derivative_anchor_fallbacks, 1)) {
      bump(work.taylor_preflight_refinements, m);
      return failed(s.fail(PhaseMixtureFailure::WorkBudgetExceeded, t0, t1));
    }
  }

  // The direct route prepares coefficients at this panel's own phase coefficient 0 instead of
  // shifting them from the sample centre.
  const CellTaylorSlots prepared = prepare_cell_taylors(kept.frames, m, plan->channels[kPhaseChannel][0]);
  // Without a solve context this counts as one failed attempt, and the other m - 1 components are
  // charged as refinements.
  if (!sc) {
    ++work.taylor_completion_attempts;
    ++work.taylor_completion_failures;
    work.taylor_preflight_refinements += static_cast<std::uint32_t>(m - 1);
    return to_boundary();
  }
  MomentSet sum{};
  for (std::uint64_t j = 0; j < m; ++j) {
    ++work.taylor_completion_attempts;
    WaveformCoefficients q;
    // An empty slot is no failure here: solve_panel still runs and is told that no coefficients
    // are present.
    q.present = prepared.slots[j].has_value();
    if (q.present) q.q = *prepared.slots[j];
    const auto moments = AmplitudeComponent::solve_panel(view, kept.items[j], *kept.frames[j], *sc, q);
    if (!moments) {
      ++work.taylor_completion_failures;
      // Components not yet tried are charged as refinements. With m = 3 and a failure at j = 1
      // there are 2 attempts, 1 failure and 1 refinement, 3 in all.
      work.taylor_preflight_refinements += static_cast<std::uint32_t>(m - 1 - j);
      return to_boundary();
    }
    for (std::size_t k = 0; k < 8; ++k) sum[k] = Interval::add(sum[k], (*moments)[k]);
  }
  const std::optional<MomentSet> r = widen_by_tails(sum, tails);
  if (!r) return to_boundary();
  return accept_or_boundary(*r, tol);
}

// The crude hull of the panel from the trajectory's span and the enclosure
// reads, or nothing.
std::optional<MomentSet> panel_hull(const Solver& s, const CompletionPanel& panel, const PanelWeights& w) noexcept {
  const double t0 = panel.t0;
  const double t1 = panel.t1;
  // The bounds are tested in negated form, and the panel must lie within [0, 1] of one of the 32
  // sub-intervals.
  if (s.i > 31 || !std::isfinite(t0) || !std::isfinite(t1) || !(0.0 <= t0 && t0 <= t1 && t1 <= 1.0)) return std::nullopt;
  if (!s.context.enclosure.usable) return std::nullopt;
  const Interval index = Interval::point(static_cast<double>(s.i));
  // Maps the panel to its place u in the whole sample, clamped because outward rounding may step
  // past 0 or 1.
  const Interval u = Interval::clamp_into(Interval::div(Interval::add(index, {t0, t1}), Interval::point(32.0)),
                                          {0.0, 1.0});
  const TrajectorySpan span = PhaseTrajectory::enclose_span(s.trajectory, u.lo, u.hi);
  const Interval phase = span.v[4];
  const Interval frequency = span.v[5];
  const Interval amplitude = span.v[6];
  const Interval position = span.v[7];
  const RateBoundGeometry& bound = *s.request.geometry;
  const std::optional<Interval> h =
      EnclosureSource::mixture_range(s.context.enclosure.source(), phase, position, frequency, bound.rate);
  if (!h) return std::nullopt;
  // The grids hold the cells, which stand within the reader's base bound of
  // the waveform the stable panels integrate.
  const double base = bound.geometry->reader_base_bound;
  const Interval g = Interval::mul(Interval::add(*h, {-base, base}), amplitude);
  MomentSet c{};
  for (std::size_t k = 0; k < 8; ++k) {
    // One range g covers the whole panel, so each moment is enclosed by g times its weight. A
    // non-finite end discards the hull, and the caller then splits or fails.
    c[k] = Interval::mul(g, w.w[k]);
    if (!std::isfinite(c[k].lo) || !std::isfinite(c[k].hi)) return std::nullopt;
  }
  return c;
}

}  // namespace

// Sets usable last, once each level has as many fallback ranges as frames. If a check fails the
// views stay unusable, panel_hull returns nothing and panels that are not stable can only be
// split. The fallback views point into the geometry, which must outlive them.
void EnclosureViews::bind(EnclosureViews& views, const MixtureGeometry& geometry) noexcept {
  views = EnclosureViews{};
  const std::size_t n = geometry.levels.size();
  if (n == 0 || n > kEnclosureLevelCapacity || geometry.frame_grids.size() != n ||
      geometry.fallback_ranges.size() != n)
    return;
  for (std::size_t v = 0; v < n; ++v) {
    if (geometry.fallback_ranges[v].size() != geometry.levels[v].frame_count) return;
    views.levels[v] = {geometry.frame_grids[v], geometry.levels[v].frame_count, geometry.levels[v].harmonics};
    views.fallbacks[v] = {geometry.fallback_ranges[v].data(), geometry.fallback_ranges[v].size()};
  }
  views.count = n;
  views.usable = true;
}

// A split replaces the top entry and adds one, so the stack holds at most the current depth plus
// one. The depth limit must therefore stay below the capacity.
void PanelStack::push(PanelStack& stack, CompletionPanel panel) noexcept {
  sync::ensure(stack.length < kPanelStackCapacity, "index out of bounds: the len is 53 but the index is 53");
  stack.items[stack.length++] = panel;
}

// Walks the panels of one sub-interval depth first, summing the enclosures of those that are
// accepted or admitted. Work counters are checked against their limits before each panel and each
// hull read.
SubIntervalOutcome MixtureCompletion::complete_interval(const CompletionRequest& request,
                                                        const PhaseTrajectory& trajectory, std::uint64_t i,
                                                        PhaseMixtureWork& work, CompletionContext& context) noexcept {
  const Solver s{request, trajectory, i, work, context};
  const double a = request.limits.accuracy_target;
  const double b = request.limits.boundary_fraction;
  // Splits the accuracy target into a share for stable panels, sv, and one for boundary panels, p,
  // with q as the cap per boundary panel. Apart from rounding, a = 0.008, b = 0.25 and a limit of
  // 4 give 0.006, 0.002 and 0.0005. Lower ends are used so that rounding cannot hand out more than
  // the target.
  const double sv = Interval::mul(point_of(a), Interval::sub(Interval::point(1.0), point_of(b))).lo;
  const double p = Interval::mul(point_of(a), point_of(b)).lo;
  const double q = Interval::div(point_of(p), Interval::point(static_cast<double>(request.limits.boundary_panel_limit))).lo;
  // A boundary fraction of 0 or 1 leaves one share without a positive value and fails here, as
  // does NaN.
  if (!(sv > 0.0) || !(p > 0.0) || !(q > 0.0)) return s.fail(PhaseMixtureFailure::AccuracyNotMet, 0.0, 1.0);
  // The counter runs on across sub-intervals, so the start value is kept to get this one's own
  // count at the end.
  const std::uint32_t c0 = work.candidate_panels;

  PanelStack stack;
  PanelStack::push(stack, {0.0, 1.0, 0});
  MomentSet sums{};
  BoundaryBudget budget;
  budget.total = p;
  budget.cap = q;
  budget.limit = request.limits.boundary_panel_limit;

  while (stack.length > 0) {
    // The panel is copied but stays on the stack: success drops it, while a split overwrites its
    // slot.
    const CompletionPanel panel = stack.items[stack.length - 1];
    const double t0 = panel.t0;
    const double t1 = panel.t1;
    if (work.candidate_panels >= request.limits.candidate_panel_budget)
      return s.fail(PhaseMixtureFailure::WorkBudgetExceeded, t0, t1);
    ++work.candidate_panels;
    const PanelWeights w = panel_weights(t0, t1);
    MomentValues tol{};
    for (std::size_t k = 0; k < 8; ++k) tol[k] = panel_tolerance(w.w[k], sv);

    const ValidatedControls& view = *request.controls;
    const auto fp = ValidatedControls::frequency_and_position_on_panel(view, i, t0, t1);
    const double c = view.error_bounds[kFrequencyChannel].hi;
    StableResult stable;
    // stable keeps its default kind, Boundary, so the panel goes straight to the hull. The check
    // on c also guards the interval [-c, c] that stable_panel forms.
    if (!fp || !std::isfinite(c) || c < 0.0) {
      ++work.boundary_panels;
    } else {
      stable = stable_panel(s, panel, w, tol, fp->first, fp->second);
    }
    if (stable.kind == StableResult::Kind::Failed) return stable.error;
    if (stable.kind == StableResult::Kind::Accepted) {
      for (std::size_t k = 0; k < 8; ++k) sums[k] = Interval::add(sums[k], stable.moments[k]);
      --stack.length;
      continue;
    }

    if (static_cast<std::uint64_t>(work.component_attempts) + work.reader_hull_calls >= request.limits.component_budget)
      return s.fail(PhaseMixtureFailure::ComponentBudgetExceeded, t0, t1);
    ++work.reader_hull_calls;
    const std::optional<MomentSet> hull = panel_hull(s, panel, w);
    if (hull) {
      if (BoundaryBudget::admit(budget, *hull)) {
        ++work.boundary_admitted_panels;
        for (std::size_t k = 0; k < 8; ++k) sums[k] = Interval::add(sums[k], (*hull)[k]);
        --stack.length;
        continue;
      }
      // At the depth limit the error tells the two causes apart: admissions were left but this
      // hull was refused, or the number of admitted panels has reached its limit.
      if (panel.depth >= request.limits.maximum_depth)
        return s.fail(budget.admitted < budget.limit ? PhaseMixtureFailure::DepthLimit
                                                     : PhaseMixtureFailure::BoundaryBudgetExceeded,
                      t0, t1);
    } else if (panel.depth >= request.limits.maximum_depth) {
      return s.fail(PhaseMixtureFailure::NonfiniteEnclosure, t0, t1);
    }
    const double tm = t1 * 0.5 + t0 * 0.5;
    // When t0 and t1 are neighbouring doubles the midpoint rounds to one of them, and halving
    // would make no progress.
    if (!(t0 < tm && tm < t1)) return s.fail(PhaseMixtureFailure::PrecisionFloor, t0, t1);
    const std::uint8_t d = static_cast<std::uint8_t>(panel.depth + 1);
    // The right half takes the parent's slot and the left half goes on top, so panels are finished
    // from left to right: [0, 1] becomes [0, 0.5] above [0.5, 1].
    stack.items[stack.length - 1] = {tm, t1, d};
    PanelStack::push(stack, {t0, tm, d});
  }

  // Tolerances were met panel by panel, but the sums also carry rounding, so the final radii are
  // checked against the full target a.
  const MomentValues rad = moment_radii(sums);
  for (double r : rad)
    if (!std::isfinite(r) || r > a) return s.fail(PhaseMixtureFailure::AccuracyNotMet, 0.0, 1.0);
  const std::optional<MomentValues> mid = finite_midpoints(moment_midpoints(sums));
  if (!mid) return s.fail(PhaseMixtureFailure::NonfiniteEnclosure, 0.0, 1.0);
  SubIntervalMoments out;
  out.enclosures = sums;
  out.midpoints = *mid;
  out.radii = rad;
  out.candidate_panels = work.candidate_panels - c0;
  return out;
}

PhaseMixtureOutcome MixtureCompletion::complete_sample(const CompletionRequest& request,
                                                       const PhaseTrajectory& trajectory,
                                                       PhaseMixtureWork& work) noexcept {
  CompletionContext context;
  // Sub-interval 16 at t = 0 is u = 16/32 = 0.5, the middle of the sample. The lower end of the
  // phase there becomes the expansion point for the anchors; without it the anchor route is
  // skipped.
  const auto centre = ValidatedControls::phase_and_amplitude_on_panel(*request.controls, 16, 0.0, 0.0, 1.0);
  if (centre) {
    context.has_centre = true;
    context.centre = point_of(centre->first.lo);
  }
  EnclosureViews::bind(context.enclosure, *request.geometry->geometry);
  // Panels counted before this loop are spread evenly over the 32 sub-intervals in whole numbers:
  // 70 earlier panels add 2 to each, and the remaining 6 appear only in the sample's total.
  const std::uint32_t c32 = work.candidate_panels / 32;
  SampleMoments moments;
  for (std::uint64_t i = 0; i < 32; ++i) {
    SubIntervalOutcome r = complete_interval(request, trajectory, i, work, context);
    if (auto* e = std::get_if<PhaseMixtureIntegrationError>(&r)) return *e;
    moments.intervals[i] = std::get<SubIntervalMoments>(r);
    moments.intervals[i].candidate_panels += c32;
  }
  moments.candidate_panels = work.candidate_panels;
  return moments;
}

// The tables and the moment cell live on this stack frame and the view points into them, so the
// view and the request must not be kept beyond this call.
PhaseMixtureOutcome MixtureCompletion::run(const ControlChannelSet& channels, const ChannelValueSlots& amplitude_values,
                                           const FrameRecord& first_frame, std::uint8_t packed,
                                           const MixtureRunContext& context) noexcept {
  ChannelProductTables tables;
  BernsteinMomentCell matrix;
  const ValidatedControls view =
      ValidatedControls::build(tables, channels, amplitude_values, first_frame, matrix, packed);
  const CompletionRequest request{context.geometry, &view, CarrierLimits::of(context.budget)};
  return complete_sample(request, *context.trajectory, *context.work);
}

}  // namespace corvina::synth
