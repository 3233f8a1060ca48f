/*
 * Supplies the interval arithmetic for one panel: weights, tolerance, tails, radii and the check
 * against the boundary budget. The weights from panel_weights are the kind of input that
 * panel_tolerance and tail_bounds scale, widen_by_tails adds such tails to a set of moments, and
 * BoundaryBudget::admit charges the radii of a set to a running total. Bounds are rounded towards
 * the cautious side, and a NaN turns into an infinite end or a refusal, so a failed computation
 * cannot pass as a tight result.
 */
#include "synth/phase_reconstruction/integration/mixture/panel.hpp"

#include <cmath>
#include <limits>

#include "dsp/numerics/float_bits.hpp"
#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

Interval nan_wide(double lo, double hi) noexcept {
  return {lo != lo ? -kInf : lo, hi != hi ? kInf : hi};
}
}  // namespace

// The integral of a degree-7 polynomial over a panel is width / 8 times the sum of its eight
// Bezier ordinates there, and ordinate j is the blossom with j arguments at t1 and 7 - j at t0.
// For k = 0 on [0, 0.5] the sum is 1 + 1/2 + ... + 1/128 = 255/128, and times 0.0625 this gives
// 255/2048.
PanelWeights panel_weights(double t0, double t1) noexcept {
  PanelWeights out;
  if (t0 == t1) return out;
  if (t0 == 0.0 && t1 == 1.0) {
    out.w.fill({0.125, 0.125});
    return out;
  }
  const Interval a = nan_wide(t0, t0);
  const Interval b = nan_wide(t1, t1);
  MomentSet sum{};
  for (int j = 0; j <= 7; ++j) {
    MomentSet blossom{};
    blossom[0] = {1.0, 1.0};
    for (int i = 1; i <= 7; ++i) {
      const Interval xi = i <= j ? b : a;
      const Interval y = Interval::clamp_into(Interval::sub({1.0, 1.0}, xi), {0.0, 1.0});
      // q runs downward so that blossom[q - 1] still holds the value from the previous argument.
      for (int q = i; q >= 1; --q)
        blossom[q] = zero_rule::add(zero_rule::mul(y, blossom[q]), zero_rule::mul(xi, blossom[q - 1]));
      blossom[0] = zero_rule::mul(y, blossom[0]);
    }
    for (int k = 0; k < 8; ++k) sum[k] = zero_rule::add(sum[k], blossom[k]);
  }
  const Interval width = Interval::clamp_into(Interval::sub(b, a), {0.0, 1.0});
  Interval s;
  const double lo = width.lo * 0.125;
  const double hi = width.hi * 0.125;
  if (lo != lo || hi != hi) {
    s = Interval::whole_line();
  } else {
    s = {dsp::next_down(lo < hi ? lo : hi), dsp::next_up(lo < hi ? hi : lo)};
  }
  // B_k is not negative on [0, 1] and integrates to 1/8 there, so the clamp removes only rounding
  // excess.
  for (int k = 0; k < 8; ++k) out.w[k] = Interval::clamp_into(zero_rule::mul(sum[k], s), {0.0, 0.125});
  return out;
}

// Gives a panel its share of s in proportion to its weight, rounded down: w = 1/8 earns about all
// of s, w = 1/16 about half. A NaN yields minus infinity, a limit that no finite radius meets.
double panel_tolerance(Interval w, double s) noexcept {
  const double l = 8.0 * w.lo;
  const double h = 8.0 * w.hi;
  Interval e = Interval::whole_line();
  if (l == l && h == h) e = {dsp::next_down(l < h ? l : h), dsp::next_up(l < h ? h : l)};
  const double p = e.lo * s;
  const double q = e.hi * s;
  if (p != p || q != q) return -kInf;
  return dsp::next_down(p < q ? p : q);
}

// Upper ends of w[k] * x, rounded up; a NaN becomes infinity, which widen_by_tails refuses.
MomentValues tail_bounds(const MomentSet& w, double x) noexcept {
  MomentValues t{};
  for (std::size_t k = 0; k < 8; ++k) {
    const double p = w[k].lo * x;
    const double q = w[k].hi * x;
    t[k] = (p != p || q != q) ? kInf : dsp::next_up(p > q ? p : q);
  }
  return t;
}

// A refusal at entry k leaves the entries before it already widened, so r is not usable
// afterwards.
std::optional<MomentSet> widen_by_tails(MomentSet& r, const MomentValues& t) noexcept {
  for (std::size_t k = 0; k < 8; ++k) {
    if (!std::isfinite(t[k]) || t[k] < 0.0) return std::nullopt;
    r[k] = Interval::add(r[k], {-t[k], t[k]});
  }
  for (const Interval& v : r)
    if (!zero_rule::finite(v)) return std::nullopt;
  return r;
}

MomentValues moment_radii(const MomentSet& r) noexcept {
  MomentValues out{};
  for (std::size_t k = 0; k < 8; ++k) {
    const double lo = r[k].lo;
    const double hi = r[k].hi;
    // Halving before adding keeps the midpoint of two large finite ends from overflowing. The
    // rounded midpoint may be off centre, so the larger of the two outward-rounded distances is
    // taken.
    const double mid = hi * 0.5 + lo * 0.5;
    const Interval m = zero_rule::point(mid);
    const double r1 = Interval::sub(m, zero_rule::point(lo)).hi;
    const double r2 = Interval::sub(zero_rule::point(hi), m).hi;
    out[k] = r1 != r1 ? r2 : (r2 > r1 ? r2 : r1);
  }
  return out;
}

MomentValues moment_midpoints(const MomentSet& r) noexcept {
  MomentValues out{};
  for (std::size_t k = 0; k < 8; ++k) out[k] = 0.5 * r[k].lo + 0.5 * r[k].hi;
  return out;
}

std::optional<MomentValues> finite_midpoints(const MomentValues& m) noexcept {
  for (double v : m)
    if (!std::isfinite(v)) return std::nullopt;
  return m;
}

double BoundaryBudget::spent_after(const BoundaryBudget& budget, const MomentValues& radii, std::size_t k) noexcept {
  sync::ensure(k < 8, "index out of bounds: the len is 8");
  return Interval::add(zero_rule::point(budget.spent[k]), zero_rule::point(radii[k])).hi;
}

// The new totals are worked out in next and stored only after the checks pass for all eight
// moments. With total 1.0, cap 0.25 and 0.9 spent, a radius of 0.2 is under the cap but refused,
// since 1.1 exceeds the total.
bool BoundaryBudget::admit(BoundaryBudget& budget, const MomentSet& c) noexcept {
  if (budget.admitted >= budget.limit) return false;
  for (const Interval& v : c)
    if (!zero_rule::finite(v)) return false;
  const MomentValues radius = moment_radii(c);
  MomentValues next{};
  for (std::size_t k = 0; k < 8; ++k) next[k] = spent_after(budget, radius, k);
  for (std::size_t k = 0; k < 8; ++k)
    if (radius[k] > budget.cap) return false;
  for (std::size_t k = 0; k < 8; ++k)
    if (!std::isfinite(next[k]) || next[k] > budget.total) return false;
  budget.spent = next;
  budget.admitted += 1;
  return true;
}

// Adds error_a * (p + q), |a| * (q + k * x) and an allowance for rounding. For a = 0.5, error_a =
// 0.01, p = 1, q = 0.001 and k = 0 the first two are 0.01001 and 0.0005, so the bound is just over
// 0.01051.
std::optional<double> panel_tail_bound(Interval a, Interval error_a, double p, double q, Interval x, double k) noexcept {
  const Interval abs_a = zero_rule::magnitude(a);
  const Interval pp = Interval::add(zero_rule::point(p), zero_rule::point(q));
  const Interval t = Interval::mul(error_a, pp);
  const Interval v = Interval::add(zero_rule::point(q), Interval::mul(zero_rule::point(k), x));
  const Interval s = Interval::add(t, Interval::mul(abs_a, v));
  const Interval g = Interval::mul(Interval::add(abs_a, error_a), pp);
  // 2^-53 is the relative rounding error of one double operation; the 2^-1074 added below covers
  // underflow, where a relative term is not enough.
  const double glo = g.lo * 0x1p-53;
  const double ghi = g.hi * 0x1p-53;
  const Interval gg = (glo != glo || ghi != ghi) ? Interval::whole_line() : Interval{dsp::next_down(glo), dsp::next_up(ghi)};
  const double bound = Interval::add(s, Interval::add(gg, Interval::point(0x1p-1074))).hi;
  if (!std::isfinite(bound) || bound < 0.0) return std::nullopt;
  return bound;
}

CellTaylorSlots prepare_cell_taylors(const std::array<const FrameRecord*, 4>& frames, std::uint64_t m,
                                     Interval phase) noexcept {
  CellTaylorSlots out;
  if (m < 1 || m > 4) return out;
  std::array<const dsp::PeriodicTaylorSource*, 4> sources{};
  for (std::uint64_t i = 0; i < m; ++i) {
    sync::ensure(frames[i] != nullptr, "cell taylor frame is present");
    sources[i] = &frames[i]->taylor;
  }
  std::array<dsp::PeriodicTaylorBatch, 4> batch{};
  // The suffixes of the prepare functions do not follow the batch size, so match them by the span
  // length. The first m frames must be present, or ensure fails.
  switch (m) {
    case 1: dsp::PeriodicTaylor::prepare_c(batch[0], *sources[0], phase.lo, phase.hi); break;
    case 2: dsp::PeriodicTaylor::prepare_d(std::span<dsp::PeriodicTaylorBatch, 2>(batch.data(), 2), {sources[0], sources[1]}, phase.lo, phase.hi); break;
    case 3:
      dsp::PeriodicTaylor::prepare_a(std::span<dsp::PeriodicTaylorBatch, 3>(batch.data(), 3), {sources[0], sources[1], sources[2]},
                                     phase.lo, phase.hi);
      break;
    default: dsp::PeriodicTaylor::prepare_b(std::span<dsp::PeriodicTaylorBatch, 4>(batch.data(), 4), sources, phase.lo, phase.hi); break;
  }
  for (std::uint64_t i = 0; i < m; ++i)
    if (batch[i].valid != 0) out.slots[i] = batch[i].c;
  return out;
}

}  // namespace corvina::synth
