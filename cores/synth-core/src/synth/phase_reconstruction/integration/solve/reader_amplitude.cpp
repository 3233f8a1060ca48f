/*
 * Checks one panel's shared tables, turns a wavetable cell term into interval series, and encloses
 * its eight moments. The context from prepare_reader and the input from prepare both point at a
 * plan, and solve_panel refuses them unless both point at the one it was given. Failure shows as
 * an error, an empty optional or ok = 0, so each stage has to be tested before the next.
 */
#include "synth/phase_reconstruction/integration/solve/reader_amplitude.hpp"

#include <bit>
#include <cmath>

#include "dsp/enclosure/packed.hpp"
#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {
namespace {

using dsp::PackedEnclosure;

template <std::size_t N>
bool all_finite(const std::array<Interval, N>& v) noexcept {
  for (const Interval& x : v)
    if (!zero_rule::finite(x)) return false;
  return true;
}

}  // namespace

// The context borrows the plan and the powers table in scratch, and its matrix may lie in scratch
// too, so both must outlive it and scratch must not be refilled while it is in use.
std::expected<PanelSolveContext, BernsteinMomentError> PanelSolveContext::prepare_reader(
    const AmplitudePlan& plan, PanelSolveScratch& scratch) noexcept {
  PowersTable& rows = scratch.powers;
  fill_powers(plan, rows, 8);
  scratch.matrix.inline_matrix = 0;
  const auto matrix = BernsteinMomentMatrix::for_plan(plan, scratch.matrix);
  if (!matrix) return std::unexpected(matrix.error());
  for (std::size_t k = 0; k < 8; ++k)
    if (!all_finite(rows[k]) || !all_finite((*matrix)->entries[k])) return std::unexpected(BernsteinMomentError{2});
  return PanelSolveContext{&plan, &rows, *matrix};
}

std::optional<ReaderPanelInput> ReaderPanelInput::prepare(const AmplitudePlan& plan, const dsp::CellPolynomial& cell,
                                                          std::uint64_t n, std::int64_t b, const AffineWeight* factors,
                                                          std::uint64_t count) noexcept {
  // Every power of two up to 2^63 converts exactly.
  if (!std::has_single_bit(n) || count > 2) return std::nullopt;
  const Interval scale = Interval::point(static_cast<double>(n));
  const ChannelSeries& phase = plan.channels[0];
  ChannelSeries x{};
  // With n = 8, b = 2 and a phase constant of 0.3125, x[0] encloses 2.5 - 2 = 0.5, halfway through
  // the cell. The cell index shifts only the constant; higher orders are just scaled.
  x[0] = zero_rule::sub(zero_rule::mul(phase[0], scale), Interval::point(static_cast<double>(b)));
  for (std::size_t k = 1; k < kChannelCoefficients; ++k) x[k] = zero_rule::mul(phase[k], scale);
  if (!all_finite(x)) return std::nullopt;
  const auto set = FactorSet::gather_channels(plan.channels[1], plan.channels[3], plan.channels[2], factors, count);
  if (!set) return std::nullopt;
  const auto w = FactorSet::product(*set);
  if (!w) return std::nullopt;
  ReaderPanelInput out;
  out.plan = &plan;
  out.cell = &cell;
  out.position = Interval::clamp_into(x[0], {0.0, 1.0});
  out.scale = scale;
  out.deviation = x;
  // The cell polynomial is expanded about position, so the constant must go from the deviation or
  // it would count twice.
  out.deviation[0] = {0.0, 0.0};
  out.factors = *set;
  out.weight = *w;
  return out;
}

ReaderAmplitudes ReaderPanelInput::solve_panel(const AmplitudePlan& plan, const ReaderPanelInput& input,
                                               const PanelSolveContext& context, dsp::TailPowerCache* extra) noexcept {
  ReaderAmplitudes out;
  if (input.plan != &plan || context.plan != &plan || input.cell == nullptr) return out;
  const dsp::CellTaylorBounds c = dsp::CellTaylor::shift_bounds(*input.cell, input.position.lo, input.position.hi);
  if (c.ok == 0) return out;
  // The ends of tau are rounded quotients and may reach slightly past -1 and +1, so rho is taken
  // from their magnitudes instead of being assumed to be 1.
  const double ma = zero_rule::mag(plan.tau_start);
  const double mc = zero_rule::mag(plan.tau_end);
  const double rho = ma != ma ? mc : (mc > ma || mc != mc ? mc : ma);

  sync::ensure(input.factors.count <= 3, "range end index out of range for slice of length 3");
  const std::span<const dsp::Series20> factors(input.factors.series.data(), input.factors.count);
  const dsp::TaylorEnclosure tail =
      extra != nullptr ? dsp::TaylorEnclosure::build_with(c.q, input.deviation, factors, *extra, rho)
                       : dsp::TaylorEnclosure::build(c.q, input.deviation, factors, rho);
  out.work = tail.evaluations;
  if (tail.found == 0) return out;

  // r: the coefficients tau^0..tau^23 of P(X_0 + N delta(tau)).
  Series24 r{};
  const PowersTable& rows = *context.powers;
  PackedEnclosure::enclose(plan.packed, rows[0], r, zero_rule::mul(c.q[0], {1.0, 1.0}));
  // s holds the k-th power of N because the rows carry powers of the unscaled deviation: N = 4
  // gives 4, 16, 64.
  if (!input.scale.is_zero()) {
    Interval s = zero_rule::mul({1.0, 1.0}, input.scale);
    for (std::size_t k = 1; k < 8; ++k) {
      if (k > 1) s = zero_rule::mul(s, input.scale);
      PackedEnclosure::enclose(plan.packed, rows[k], r, zero_rule::mul(c.q[k], s));
    }
  }
  if (!all_finite(r)) return out;

  const Series24 g = taylor_product_24_packed(plan.packed, input.weight, r);
  const std::array<Interval, 8> mu = BernsteinMomentMatrix::project(plan.packed, g, *context.matrix);
  const Interval e = zero_rule::point(tail.bound);
  for (std::size_t i = 0; i < 8; ++i) {
    // The remainder can have either sign, so a bound of 0.5 under a weight of 0.25 widens the
    // moment by at least 0.125 on both sides. An early return leaves earlier moments filled, with
    // ok still 0.
    const double rad = zero_rule::mul(plan.weights[i], e).hi;
    if (!std::isfinite(rad) || rad < 0.0) return out;
    out.moments[i] = Interval::add(mu[i], {-rad, rad});
  }
  out.ok = all_finite(out.moments) ? 1 : 0;
  return out;
}

}  // namespace corvina::synth
