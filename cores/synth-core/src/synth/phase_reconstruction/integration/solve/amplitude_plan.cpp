/*
 * Maps a panel [c, d] within [0, 1] to a local variable tau, with t = g + e tau for midpoint g and
 * half-width e, and integrates powers of tau against eight degree-7 Bernstein polynomials.
 * AmplitudePlan::build fixes the mapping and expands the channels about g.
 * BernsteinMomentMatrix::for_plan then supplies the matrix for that plan, either from a cell
 * shared through the controls view or built in the caller's scratch.
 */
#include "synth/phase_reconstruction/integration/solve/amplitude_plan.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {

using zero_rule::add;
using zero_rule::mul;

std::expected<AmplitudePlan, AmplitudePlanError> AmplitudePlan::build(const ValidatedControls& view, std::uint64_t n,
                                                                      const std::array<Interval, 8>& weights, double c,
                                                                      double d) noexcept {
  if (n > 31) return std::unexpected(AmplitudePlanError{0});
  // The finiteness tests come first so that NaN cannot slip through the comparisons. A negative
  // zero passes as c.
  if (!std::isfinite(c) || !std::isfinite(d) || c >= d || d > 1.0 || c < 0.0)
    return std::unexpected(AmplitudePlanError{1});
  const double e = (d - c) * 0.5;
  // Halving the gap between two very close ends can underflow to zero, which would make the
  // divisions below meaningless.
  if (e <= 0.0) return std::unexpected(AmplitudePlanError{3});
  // Rounding could push the midpoint outside the panel, so the next line checks it. For c = 0.25
  // and d = 0.5, g is 0.375 and e is 0.125.
  const double g = c * 0.5 + d * 0.5;
  if (g > d || e == std::numeric_limits<double>::infinity() || c > g) return std::unexpected(AmplitudePlanError{3});
  const ChannelHead head = ChannelHead::of(view);
  const auto series = PanelChannelSeries::expand(head, n, view.packed, Interval::point(g), e);
  if (!series) return std::unexpected(AmplitudePlanError{2});
  const Interval centre = zero_rule::point(g);
  const Interval width = Interval::point(e);
  // The ends in tau are nominally -1 and 1. Interval division keeps the rounding of g and e inside
  // the enclosure instead of assuming those exact values.
  const Interval a = Interval::div(Interval::sub(Interval::point(c), centre), width);
  const Interval cc = Interval::div(Interval::sub(Interval::point(d), centre), width);
  if (!zero_rule::finite(a) || !zero_rule::finite(cc)) return std::unexpected(AmplitudePlanError{3});
  AmplitudePlan plan;
  plan.head = head;
  plan.matrix_cell = view.moment_matrix;
  plan.n = n;
  plan.c = c;
  plan.d = d;
  plan.g = g;
  plan.e = e;
  plan.channels = series->lanes;
  plan.tau_start = a;
  plan.tau_end = cc;
  plan.weights = weights;
  plan.packed = view.packed;
  return plan;
}

// Entry p is e times the difference of the ends' powers p + 1, divided by p + 1; the factor e
// comes from dt = e dtau. On the full panel e = 0.5 and tau runs from -1 to 1, so entry 0 is 1,
// entry 1 encloses 0 and entry 2 encloses 1/3.
std::array<Interval, 31> BernsteinMomentMatrix::power_moments(const AmplitudePlan& plan) noexcept {
  std::array<Interval, 31> m{};
  const Interval e = zero_rule::point(plan.e);
  if (e.is_zero()) return m;
  Interval pa = plan.tau_start;
  Interval pc = plan.tau_end;
  for (std::size_t p = 0; p < 31; ++p) {
    const Interval diff = zero_rule::sub(pc, pa);
    m[p] = mul(zero_rule::div(diff, Interval::point(static_cast<double>(p + 1))), e);
    pa = mul(pa, plan.tau_start);
    pc = mul(pc, plan.tau_end);
  }
  return m;
}

std::array<Interval, 24> BernsteinMomentMatrix::row(const std::array<Interval, 8>& p,
                                                       const std::array<Interval, 31>& m) noexcept {
  std::array<Interval, 24> out{};
  for (std::size_t j = 0; j < 24; ++j) {
    Interval s{0.0, 0.0};
    // The highest index is 23 + 7 = 30, which is why 31 moments are needed.
    for (std::size_t k = 0; k < 8; ++k) s = add(s, mul(p[k], m[j + k]));
    out[j] = s;
  }
  return out;
}

std::expected<BernsteinMomentMatrix, BernsteinMomentError> BernsteinMomentMatrix::build(
    const AmplitudePlan& plan) noexcept {
  const std::array<Interval, 31> moments = power_moments(plan);
  const Interval e = zero_rule::point(plan.e);
  std::array<Interval, 8> e_power{};
  e_power[0] = {1.0, 1.0};
  for (std::size_t k = 1; k < 8; ++k) e_power[k] = mul(e_power[k - 1], e);
  // A NaN midpoint becomes the whole real line, so the enclosure stays valid though useless.
  const double lo = plan.g != plan.g ? -std::numeric_limits<double>::infinity() : plan.g;
  const double hi = plan.g != plan.g ? std::numeric_limits<double>::infinity() : plan.g;
  BernsteinMomentMatrix matrix;
  for (std::uint64_t i = 0; i < 8; ++i) {
    const auto b = Interval::enclose_unit_row(i, lo, hi);
    if (!b) return std::unexpected(BernsteinMomentError{2});
    std::array<Interval, 8> p{};
    // The row's coefficients are in powers of t - g; multiplying by e^k restates them in powers of
    // tau, to match the moments.
    for (std::size_t k = 0; k < 8; ++k) p[k] = mul(b->c[k], e_power[k]);
    matrix.entries[i] = row(p, moments);
  }
  return matrix;
}

std::expected<const BernsteinMomentMatrix*, BernsteinMomentError> BernsteinMomentMatrix::for_plan(
    const AmplitudePlan& plan, MomentMatrixScratch& scratch) noexcept {
  // The cell serves the full panel only. The bit test sends c = -0.0 to the scratch as well,
  // although it compares equal to zero.
  if (std::bit_cast<std::uint64_t>(plan.c) != 0 || plan.d != 1.0) {
    auto built = build(plan);
    if (!built) return std::unexpected(built.error());
    scratch.matrix = *built;
    scratch.inline_matrix = 1;
    return &scratch.matrix;
  }
  // The matrix depends only on the panel's mapping, not on n or the channels, so one cell fits
  // every full-panel plan that shares it. The pointer must be valid here.
  BernsteinMomentCell& cell = *plan.matrix_cell;
  sync::ensure(cell.state != BernsteinMomentCell::State::Building, "moment matrix cell initialised once");
  if (cell.state == BernsteinMomentCell::State::Empty) {
    cell.state = BernsteinMomentCell::State::Building;
    auto built = build(plan);
    if (built) {
      cell.matrix = *built;
      cell.state = BernsteinMomentCell::State::Matrix;
    } else {
      // A failed build is remembered too: later calls return the same error without trying again.
      cell.error = built.error();
      cell.state = BernsteinMomentCell::State::Error;
    }
  }
  if (cell.state == BernsteinMomentCell::State::Error) return std::unexpected(cell.error);
  return &cell.matrix;
}

}  // namespace corvina::synth
