#include "synth/phase_reconstruction/integration/affine/reader/cells.hpp"

#include <immintrin.h>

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

#define WINDOW_AVX2 __attribute__((target("avx2")))

// Outward steps of finite values on the bit patterns (-0 made +0 first).
WINDOW_AVX2 inline __m256d up4(__m256d v) noexcept {
  const __m256i u = _mm256_castpd_si256(_mm256_add_pd(v, _mm256_setzero_pd()));
  const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), u);
  return _mm256_castsi256_pd(_mm256_add_epi64(u, _mm256_or_si256(negative, _mm256_set1_epi64x(1))));
}
WINDOW_AVX2 inline __m256d neg4(__m256d v) noexcept { return _mm256_xor_pd(v, _mm256_set1_pd(-0.0)); }
WINDOW_AVX2 inline __m256d down4(__m256d v) noexcept { return neg4(up4(neg4(v))); }
WINDOW_AVX2 inline __m256d finite4(__m256d v) noexcept {
  return _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), v), _mm256_set1_pd(1.7976931348623157e308),
                       _CMP_LE_OQ);
}

// SampleSteps::window for i, i + 1, i + 2 and i + 3 where every step is
// plain: the start finite, proper and not [0, 0], the advance finite and not
// 0, every sum finite. Then no operand is a structural zero but the scaled
// advance of i = 0 and the whole periods or remainder where they are 0, and
// each lane takes the branch window takes. False where a lane is not plain
// or window would give none; `out` is then of no use.
WINDOW_AVX2 bool windows4(const SampleSteps& k, const Interval& slip_mag, std::uint64_t i,
                          PhaseWindow* out) noexcept {
  const __m256d index = _mm256_setr_pd(static_cast<double>(i), static_cast<double>(i + 1),
                                       static_cast<double>(i + 2), static_cast<double>(i + 3));
  const __m256d zero = _mm256_setzero_pd();
  // interval_scale: all four products are advance · i / 32, [0, 0] for i = 0.
  const __m256d q = _mm256_mul_pd(_mm256_set1_pd(k.advance.lo), _mm256_mul_pd(index, _mm256_set1_pd(0.03125)));
  const __m256d first = _mm256_cmp_pd(index, zero, _CMP_EQ_OQ);
  const __m256d start_lo = _mm256_set1_pd(k.start.lo), start_hi = _mm256_set1_pd(k.start.hi);
  const __m256d s_lo = _mm256_blendv_pd(down4(_mm256_add_pd(start_lo, down4(q))), start_lo, first);
  const __m256d s_hi = _mm256_blendv_pd(up4(_mm256_add_pd(start_hi, up4(q))), start_hi, first);
  __m256d ok = _mm256_and_pd(_mm256_and_pd(finite4(q), finite4(s_lo)), finite4(s_hi));
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d m = _mm256_add_pd(_mm256_mul_pd(s_lo, half), _mm256_mul_pd(s_hi, half));
  const __m256d f = _mm256_floor_pd(m);
  const __m256d v = _mm256_sub_pd(m, f);
  ok = _mm256_and_pd(ok, _mm256_and_pd(_mm256_cmp_pd(v, zero, _CMP_GE_OQ),
                                       _mm256_cmp_pd(v, _mm256_set1_pd(1.0), _CMP_LE_OQ)));
  ok = _mm256_and_pd(ok, finite4(m));
  // off = (s - f) - v, a [0, 0] f or v leaving its operand.
  const __m256d f_zero = _mm256_cmp_pd(f, zero, _CMP_EQ_OQ), v_zero = _mm256_cmp_pd(v, zero, _CMP_EQ_OQ);
  const __m256d a_lo = _mm256_blendv_pd(down4(_mm256_sub_pd(s_lo, f)), s_lo, f_zero);
  const __m256d a_hi = _mm256_blendv_pd(up4(_mm256_sub_pd(s_hi, f)), s_hi, f_zero);
  ok = _mm256_and_pd(ok, _mm256_and_pd(finite4(a_lo), finite4(a_hi)));
  const __m256d o_lo = _mm256_blendv_pd(down4(_mm256_sub_pd(a_lo, v)), a_lo, v_zero);
  const __m256d o_hi = _mm256_blendv_pd(up4(_mm256_sub_pd(a_hi, v)), a_hi, v_zero);
  ok = _mm256_and_pd(ok, _mm256_and_pd(finite4(o_lo), finite4(o_hi)));
  // magnitude(off).hi: hi when lo >= 0, -lo when hi <= 0, else the larger;
  // its lower end is 0 or more, so a [0, 0] magnitude only where off is one.
  const __m256d nonnegative = _mm256_cmp_pd(o_lo, zero, _CMP_GE_OQ);
  const __m256d nonpositive = _mm256_cmp_pd(o_hi, zero, _CMP_LE_OQ);
  const __m256d straddle = _mm256_max_pd(o_hi, neg4(o_lo));  // -lo > hi ? -lo : hi, operands finite
  const __m256d mag_lo = _mm256_blendv_pd(_mm256_blendv_pd(zero, neg4(o_hi), nonpositive), o_lo, nonnegative);
  const __m256d mag_hi = _mm256_blendv_pd(_mm256_blendv_pd(straddle, neg4(o_lo), nonpositive), o_hi, nonnegative);
  const __m256d mag_zero = _mm256_and_pd(_mm256_cmp_pd(mag_lo, zero, _CMP_EQ_OQ), _mm256_cmp_pd(mag_hi, zero, _CMP_EQ_OQ));
  __m256d radius;
  if (slip_mag.is_zero()) {
    radius = mag_hi;
  } else {
    // Interval::add's upper end; its lower end is never above it here.
    const __m256d sum = up4(_mm256_add_pd(mag_hi, _mm256_set1_pd(slip_mag.hi)));
    radius = _mm256_blendv_pd(sum, _mm256_set1_pd(slip_mag.hi), mag_zero);
  }
  ok = _mm256_and_pd(ok, _mm256_and_pd(finite4(radius), _mm256_cmp_pd(radius, zero, _CMP_GE_OQ)));
  if (_mm256_movemask_pd(ok) != 0xF) return false;
  alignas(32) double vs[4], rs[4];
  _mm256_store_pd(vs, v);
  _mm256_store_pd(rs, radius);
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
