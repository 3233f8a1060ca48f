#include "synth/phase_reconstruction/integration/affine/reader/cells.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>

#include "dsp/lanes/intervals.hpp"
#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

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

// SampleSteps::window for i, i + 1, i + 2 and i + 3 where every step is
// plain: the start finite, proper and not [0, 0], the advance finite and not
// 0, every sum finite. Then no operand is a structural zero but the scaled
// advance of i = 0 and the whole periods or remainder where they are 0, and
// each lane takes the branch window takes. False where a lane is not plain
// or window would give none; `out` is then of no use.
CORVINA_LANE_KERNEL_256 bool windows4(const SampleSteps& k, const Interval& slip_mag, std::uint64_t i,
                                      PhaseWindow* out) noexcept {
  namespace lanes = dsp::lanes;
  using F = lanes::F64<4>;
  using lanes::equal, lanes::finite, lanes::less_equal, lanes::select;
  using dsp::interval_lanes::down_finite, dsp::interval_lanes::up_finite;
  const F index{static_cast<double>(i), static_cast<double>(i + 1), static_cast<double>(i + 2),
                static_cast<double>(i + 3)};
  const F zero{};
  // interval_scale: all four products are advance · i / 32, [0, 0] for i = 0.
  const F q = k.advance.lo * (index * 0.03125);
  const lanes::Mask<4> first = equal(index, zero);
  const F start_lo = lanes::broadcast<4>(k.start.lo), start_hi = lanes::broadcast<4>(k.start.hi);
  const F s_lo = select(first, start_lo, down_finite<4>(start_lo + down_finite<4>(q)));
  const F s_hi = select(first, start_hi, up_finite<4>(start_hi + up_finite<4>(q)));
  lanes::Mask<4> ok = finite<4>(q) & finite<4>(s_lo) & finite<4>(s_hi);
  const F m = s_lo * 0.5 + s_hi * 0.5;
  const F f = _mm256_floor_pd(m);
  const F v = m - f;
  ok &= less_equal(zero, v) & less_equal(v, lanes::broadcast<4>(1.0));
  ok &= finite<4>(m);
  // off = (s - f) - v, a [0, 0] f or v leaving its operand.
  const lanes::Mask<4> f_zero = equal(f, zero), v_zero = equal(v, zero);
  const F a_lo = select(f_zero, s_lo, down_finite<4>(s_lo - f));
  const F a_hi = select(f_zero, s_hi, up_finite<4>(s_hi - f));
  ok &= finite<4>(a_lo) & finite<4>(a_hi);
  const F o_lo = select(v_zero, a_lo, down_finite<4>(a_lo - v));
  const F o_hi = select(v_zero, a_hi, up_finite<4>(a_hi - v));
  ok &= finite<4>(o_lo) & finite<4>(o_hi);
  // magnitude(off).hi: hi when lo >= 0, -lo when hi <= 0, else the larger;
  // its lower end is 0 or more, so a [0, 0] magnitude only where off is one.
  const lanes::Mask<4> nonnegative = less_equal(zero, o_lo), nonpositive = less_equal(o_hi, zero);
  const F straddle = lanes::max_of(-o_lo, o_hi);  // -lo > hi ? -lo : hi, operands finite
  const F mag_lo = select(nonnegative, o_lo, select(nonpositive, -o_hi, zero));
  const F mag_hi = select(nonnegative, o_hi, select(nonpositive, -o_lo, straddle));
  const lanes::Mask<4> mag_zero = equal(mag_lo, zero) & equal(mag_hi, zero);
  F radius = mag_hi;
  if (!slip_mag.is_zero()) {
    // Interval::add's upper end; its lower end is never above it here.
    radius = select(mag_zero, lanes::broadcast<4>(slip_mag.hi), up_finite<4>(mag_hi + slip_mag.hi));
  }
  ok &= finite<4>(radius) & less_equal(zero, radius);
  if (!lanes::all(ok)) return false;
  double vs[4], rs[4];
  lanes::store<4>(vs, v);
  lanes::store<4>(rs, radius);
  for (std::size_t l = 0; l < 4; ++l) out[l] = PhaseWindow{vs[l], k.point_step, rs[l]};
  return true;
}

}  // namespace

std::optional<PhaseWindow> PhaseWindow::for_sub_interval(const AffineSampleDescription& sample,
                                                         std::uint64_t i) noexcept {
  return SampleSteps::of(sample).window(i);
}

bool PhaseWindow::for_sub_intervals(const AffineSampleDescription& sample, std::uint64_t a, std::uint64_t b,
                                    std::array<PhaseWindow, 32>& out, bool avx2) noexcept {
  sync::ensure(b <= 32, "range end index out of range for slice of length 32");
  const SampleSteps steps = SampleSteps::of(sample);
  using zero_rule::finite;
  // The vector form's preconditions, the same for every sub-interval.
  const bool plain = avx2 && finite(steps.start) && steps.start.lo <= steps.start.hi && !steps.start.is_zero() &&
                     std::isfinite(steps.advance.lo) && !steps.advance.is_zero() && finite(steps.step) &&
                     finite(steps.slip);
  const Interval slip_mag = zero_rule::magnitude(steps.slip);
  std::uint64_t i = a;
  if (plain)
    for (; i + 4 <= b; i += 4)
      if (!windows4(steps, slip_mag, i, &out[i])) break;
  for (; i < b; ++i) {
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
