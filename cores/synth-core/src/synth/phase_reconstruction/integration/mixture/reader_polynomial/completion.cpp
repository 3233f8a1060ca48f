/*
 * Solves one panel from the polynomial cells of its located frames. complete_panel first pins each
 * term to a single cell, then solves the terms one by one, sums their moments and widens the sums
 * by an error tail. A decline means this method does not fit the panel, while WorkBudgetExceeded
 * means a work counter is full; the two must stay distinct. Counters already raised are not rolled
 * back on a decline.
 */
#include "synth/phase_reconstruction/integration/mixture/reader_polynomial/completion.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {
namespace {

constexpr std::uint32_t kCounterMax = std::numeric_limits<std::uint32_t>::max();
// Up to this size doubles are at most 0.5 apart, so floor and r + 1.0 below are exact and a value
// can still lie strictly between two integers.
constexpr double kLargestScaled = 4503599627370495.0;  // 2^52 - 1

bool bump(std::uint32_t& counter, std::uint64_t n = 1) noexcept {
  // The test is made in 64 bits before the narrowing cast, so a counter refuses and keeps its
  // value instead of wrapping.
  if (n > static_cast<std::uint64_t>(kCounterMax - counter)) return false;
  counter += static_cast<std::uint32_t>(n);
  return true;
}

struct Term {
  std::int64_t cell = 0;
  const MixtureFrameEntry* entry = nullptr;
  const GeometryTerm* term = nullptr;
};

}  // namespace

// Accepts when each limit covers the distance from the rounded midpoint to the farther end. The
// negated comparison also turns away a NaN limit.
bool ReaderPolynomial::midpoints_within(const MomentSet& moments, const MomentValues& limits) noexcept {
  for (std::size_t k = 0; k < 8; ++k) {
    const double a = moments[k].lo, b = moments[k].hi;
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
    const Interval c = zero_rule::point(b * 0.5 + a * 0.5);
    const double d1 = Interval::sub(c, {a, a}).hi;
    const double d2 = Interval::sub({b, b}, c).hi;
    const double d = d1 > d2 ? d1 : d2;
    if (!(limits[k] >= d)) return false;
  }
  return true;
}

ReaderPolynomialOutcome ReaderPolynomial::complete_panel(const RateBoundGeometry& bound,
                                                         const GeometryLocation& location,
                                                         const ValidatedControls& view, const AmplitudePlan& plan,
                                                         const MomentSet& basis, Interval amplitude, double p,
                                                         PhaseMixtureWork& work, PanelSolveScratch& scratch,
                                                         dsp::TailPowerCache* extra) noexcept {
  const ReaderPolynomialOutcome declined{ReaderPolynomialDeclined{}};
  const ReaderPolynomialOutcome exhausted{PhaseMixtureFailure::WorkBudgetExceeded};
  if (!bump(work.reader_polynomial_attempts)) return exhausted;

  const auto values = ValidatedControls::phase_and_amplitude_on_panel(view, plan.n, plan.c, plan.d, 1.0);
  if (!values) return declined;
  sync::ensure(location.term_count <= 4, "range end index out of range for slice of length 4");
  if (!zero_rule::finite(amplitude) || !std::isfinite(p) || p < 0.0) return declined;

  const Interval phase = values->first;
  if (!zero_rule::finite(phase)) return declined;
  // All terms are located before any is solved, so a panel that crosses a cell edge in its last
  // term costs no component evaluation.
  std::array<Term, 4> terms{};
  for (std::uint64_t t = 0; t < location.term_count; ++t) {
    const GeometryTerm& term = location.terms[t];
    const MixtureFrameEntry* entry = MixtureGeometry::frame_view(bound, term.level, term.frame);
    if (entry == nullptr || !std::has_single_bit(entry->cell_count)) return declined;
    const Interval scaled = Interval::mul(phase, Interval::point(static_cast<double>(entry->cell_count)));
    if (!zero_rule::finite(scaled) || !(std::fabs(scaled.lo) <= kLargestScaled) ||
        !(std::fabs(scaled.hi) <= kLargestScaled))
      return declined;
    const double r = std::floor(scaled.lo);
    // The scaled phase must lie strictly inside one cell, because a single polynomial is used for
    // the whole panel. With 8 cells, phase [0.26, 0.27] scales to about [2.08, 2.16] and picks
    // cell 2; [0.24, 0.26] gives about [1.92, 2.08] and is declined.
    if (r != std::floor(scaled.hi) || !(scaled.lo > r) || !(scaled.hi < r + 1.0)) return declined;
    terms[t] = {static_cast<std::int64_t>(r), entry, &term};
  }

  const double base = bound.geometry->reader_base_bound;
  if (!std::isfinite(base) || base < 0.0) return declined;
  // u is a pointwise error bound: amplitude magnitude times the reader's base bound, plus p. With
  // amplitude 0.5, base 1e-6 and p = 1e-7 it is 6e-7, and a basis weight of 0.125 later turns that
  // into a tail of 7.5e-8.
  const double spread = zero_rule::mul(zero_rule::magnitude(amplitude), zero_rule::point(base)).hi;
  const double u = zero_rule::add(zero_rule::point(spread), zero_rule::point(p)).hi;
  if (!std::isfinite(u) || u < 0.0) return declined;

  const auto context = PanelSolveContext::prepare_reader(plan, scratch);
  if (!context) return declined;

  MomentSet sums{};
  for (std::uint64_t t = 0; t < location.term_count; ++t) {
    const Term& term = terms[t];
    const std::uint64_t m = term.entry->cell_count;
    sync::ensure(m != 0, "attempt to calculate the remainder with a divisor of zero");
    const auto mm = static_cast<std::int64_t>(m);
    const std::int64_t rem = term.cell % mm;
    const auto* cells = static_cast<const dsp::CellPolynomial*>(term.entry->cells);
    if (cells == nullptr) return declined;
    // The remainder takes the sign of the cell number, so it is wrapped upward: with m = 8, cell
    // -3 reads entry 5 and cell 11 reads entry 3. The unwrapped number still goes to prepare.
    const dsp::CellPolynomial& cell = cells[rem < 0 ? rem + mm : rem];
    const std::array<AffineWeight, 2> factors = FactorSet::term_factors(*term.term);
    const auto input = ReaderPanelInput::prepare(plan, cell, m, term.cell, factors.data(), 2);
    if (!input) return declined;
    if (!bump(work.reader_polynomial_component_evaluations)) return exhausted;
    const ReaderAmplitudes solved = ReaderPanelInput::solve_panel(plan, *input, *context, extra);
    // The work is charged before ok is looked at, so a failed solve counts too.
    if (!bump(work.reader_polynomial_radius_evaluations, solved.work)) return exhausted;
    if (solved.ok == 0) return declined;
    for (std::size_t k = 0; k < 8; ++k) sums[k] = zero_rule::add(sums[k], solved.moments[k]);
  }

  // The tail is added once, after the terms are summed, because u bounds the error of the whole
  // sum and not of one term.
  for (std::size_t k = 0; k < 8; ++k) {
    const double v = zero_rule::mul(basis[k], zero_rule::point(u)).hi;
    if (!std::isfinite(v) || v < 0.0) return declined;
    sums[k] = zero_rule::add(sums[k], {-v, v});
    if (!zero_rule::finite(sums[k])) return declined;
  }
  // Counted only once all eight moments are finite; if this counter is full, the finished sums are
  // dropped.
  if (!bump(work.reader_polynomial_admitted_panels)) return exhausted;
  return {sums};
}

}  // namespace corvina::synth
