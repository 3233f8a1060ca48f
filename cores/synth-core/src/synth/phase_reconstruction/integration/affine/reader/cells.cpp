#include "synth/phase_reconstruction/integration/affine/reader/cells.hpp"

#include <bit>
#include <cmath>

#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {

Interval interval_scale(Interval x, double factor) noexcept {
  if (factor == 0.0 || x.is_zero()) return {0.0, 0.0};
  return Interval::mul(x, zero_rule::point(factor));
}

namespace {

// What every sub-interval of a sample shares: the start, the advance, the
// step over one sub-interval and how far the step's point value slips.
struct SampleSteps {
  Interval start;
  Interval advance;
  Interval step;
  double point_step;
  Interval slip;

  static SampleSteps of(const AffineSampleDescription& sample) noexcept {
    SampleSteps k;
    k.start = std::isnan(sample.start_phase.lo) || std::isnan(sample.start_phase.hi) ? Interval::whole_line()
                                                                                     : sample.start_phase;
    k.advance = zero_rule::point(sample.phase_advance);
    k.step = k.advance.is_zero() ? Interval{0.0, 0.0} : Interval::div(k.advance, {32.0, 32.0});
    k.point_step = sample.phase_advance * 0.03125;
    k.slip = zero_rule::sub(k.step, zero_rule::point(k.point_step));
    return k;
  }

  std::optional<PhaseWindow> window(std::uint64_t i) const noexcept {
    using zero_rule::finite;
    const Interval s = zero_rule::add(start, interval_scale(advance, static_cast<double>(i) * 0.03125));
    if (!finite(s) || !finite(step)) return std::nullopt;
    const double m = s.lo * 0.5 + s.hi * 0.5;
    const double f = std::floor(m);
    const double v = m - f;
    if (!std::isfinite(v) || !(v >= 0.0) || !(v <= 1.0)) return std::nullopt;
    const Interval off = zero_rule::sub(zero_rule::sub(s, zero_rule::point(f)), zero_rule::point(v));
    const double radius = zero_rule::add(zero_rule::magnitude(off), zero_rule::magnitude(slip)).hi;
    if (!std::isfinite(radius) || !(radius >= 0.0)) return std::nullopt;
    return PhaseWindow{v, point_step, radius};
  }
};

}  // namespace

std::optional<PhaseWindow> PhaseWindow::for_sub_interval(const AffineSampleDescription& sample,
                                                         std::uint64_t i) noexcept {
  return SampleSteps::of(sample).window(i);
}

bool PhaseWindow::for_sub_intervals(const AffineSampleDescription& sample, std::uint64_t a, std::uint64_t b,
                                    std::array<PhaseWindow, 32>& out) noexcept {
  sync::ensure(b <= 32, "range end index out of range for slice of length 32");
  const SampleSteps steps = SampleSteps::of(sample);
  for (std::uint64_t i = a; i < b; ++i) {
    const std::optional<PhaseWindow> w = steps.window(i);
    if (!w) return false;
    out[i] = *w;
  }
  return true;
}

std::optional<CellSpan> CellSpan::make(const PhaseWindow& window, std::uint64_t cells) noexcept {
  if (cells < 8 || cells > 65536 || !std::has_single_bit(cells)) return std::nullopt;
  const double m = static_cast<double>(cells);
  const double x = m * window.start;
  const double d = m * window.step;
  if (!std::isfinite(x) || !(x >= 0.0 && x <= m) || !std::isfinite(d) || !(std::fabs(d) <= 128.0))
    return std::nullopt;
  CellSpan span{x, d, static_cast<std::int64_t>(std::floor(x)), 1, 1};
  if (d == 0.0) return span;
  const Interval end = Interval::add(Interval::point(x), Interval::point(d));
  if (!zero_rule::finite(end) || !(end.lo >= -129.0 && end.hi <= m + 129.0)) return std::nullopt;
  span.direction = d > 0.0 ? 1 : -1;
  if (d < 0.0 && x == std::floor(x)) span.first -= 1;
  const auto last = static_cast<std::int64_t>(std::floor(d > 0.0 ? end.hi : end.lo));
  const std::int64_t reach = last > span.first ? last - span.first : span.first - last;
  if (reach + 1 > 128) return std::nullopt;
  span.count = static_cast<std::uint64_t>(reach + 1);
  return span;
}

std::optional<CellSpan::Coordinates> CellSpan::piece_coordinates(const CellSpan& span, std::int64_t cell,
                                                                 Interval t0, Interval t1) noexcept {
  const Coordinates out{local(phase_at(span, t0), cell), local(phase_at(span, t1), cell)};
  if (!zero_rule::finite(out.u0) || !zero_rule::finite(out.u1)) return std::nullopt;
  return out;
}

}  // namespace corvina::synth
