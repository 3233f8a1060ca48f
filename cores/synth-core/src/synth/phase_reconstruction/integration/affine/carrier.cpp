// The affine carrier. In order: interval steps and certified rotations; the
// harmonic plans kept per thread; the packed (AVX2) moment rows, rotation
// chains of four harmonics and assembly, each the scalar code's steps lane by
// lane; then the carrier's stages (components, feasibility, assembly, the
// spectral sum and the attempt that runs them).
#include "synth/phase_reconstruction/integration/affine/carrier.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "dsp/lanes/intervals.hpp"
#include "dsp/numerics/float_bits.hpp"
#include "dsp/periodic/bernstein/phase_moments.hpp"
#include "dsp/spectral_proof/trig.hpp"
#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/affine/reader/moments.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvina::synth {
namespace {

constexpr std::uint32_t kCounterMax = std::numeric_limits<std::uint32_t>::max();
constexpr double kTwoPi = 6.283185307179586;

using zero_rule::finite;
using zero_rule::point;

PhaseMixtureIntegrationError failed(PhaseMixtureFailure failure, std::uint64_t index,
                                    const PhaseMixtureWork& work) noexcept {
  return {failure, index, 0.0, 1.0, work};
}

bool bump(std::uint32_t& counter) noexcept {
  if (counter == kCounterMax) return false;
  ++counter;
  return true;
}

bool add_count(std::uint32_t& counter, std::uint64_t n) noexcept {
  if (n > static_cast<std::uint64_t>(kCounterMax - counter)) return false;
  counter += static_cast<std::uint32_t>(n);
  return true;
}

double clamp_unit(double x) noexcept { return x < -1.0 ? -1.0 : (x > 1.0 ? 1.0 : x); }

// A rotation e^(i·2π·x) held as midpoints and one disc radius: the true
// phasor lies within the radius of (c, s) in the complex plane.
struct Rotation {
  double c = 1.0;
  double s = 0.0;
  double r = 0.0;
};

bool usable_radius(double& r) noexcept {
  if (!std::isfinite(r) || !(r >= 0.0)) return false;
  if (r > 4.0) r = 4.0;
  return true;
}

std::optional<Rotation> rotation_from(const dsp::SinCosEnclosure& e) noexcept {
  if (e.valid == 0 || !finite(e.sin) || !finite(e.cos)) return std::nullopt;
  const dsp::MidpointRadius mc = Interval::midpoint_radius(e.cos.lo, e.cos.hi);
  const dsp::MidpointRadius ms = Interval::midpoint_radius(e.sin.lo, e.sin.hi);
  if (!(mc.midpoint >= -1.0 && mc.midpoint <= 1.0 && ms.midpoint >= -1.0 && ms.midpoint <= 1.0)) return std::nullopt;
  // The box's half-diagonal is at most the sum of its half-sides.
  double r = Interval::add(point(mc.radius), point(ms.radius)).hi;
  if (!usable_radius(r)) return std::nullopt;
  return Rotation{mc.midpoint, ms.midpoint, r};
}

std::optional<Rotation> rotation_of(Interval turns) noexcept {
  if (!finite(turns)) return std::nullopt;
  return rotation_from(dsp::spectral_proof::sin_cos_enclosure(turns.lo, turns.hi));
}

// The distance from x to the farthest end of the exact value's enclosure.
double rounding_gap(double x, Interval exact) noexcept {
  const double d1 = Interval::sub(point(x), point(exact.lo)).hi;
  const double d2 = Interval::sub(point(exact.hi), point(x)).hi;
  const double d = d1 > d2 ? d1 : d2;
  return d > 0.0 ? d : 0.0;
}

// z·w for unit phasors z, w: |zw - z0 w0| <= r + rw + r·rw, plus the rounding
// of the two midpoint products.
std::optional<Rotation> advance(const Rotation& z, const Rotation& w) noexcept {
  const double c = clamp_unit(z.c * w.c - z.s * w.s);
  const double s = clamp_unit(z.s * w.c + z.c * w.s);
  const Interval ec = Interval::sub(Interval::mul(point(z.c), point(w.c)), Interval::mul(point(z.s), point(w.s)));
  const Interval es = Interval::add(Interval::mul(point(z.s), point(w.c)), Interval::mul(point(z.c), point(w.s)));
  const Interval grown = Interval::add(Interval::add(point(z.r), point(w.r)), Interval::mul(point(z.r), point(w.r)));
  double r = Interval::add(grown, Interval::add(point(rounding_gap(c, ec)), point(rounding_gap(s, es)))).hi;
  if (!usable_radius(r)) return std::nullopt;
  return Rotation{c, s, r};
}

Interval box(double m, double r) noexcept {
  return Interval::clamp_into(Interval::outward(m - r, m + r), {-1.0, 1.0});
}

// Both slopes exactly zero (either sign), the offset finite.
bool constant_weight(const AffineWeight& w) noexcept {
  return w.slope.is_zero() && finite(w.offset);
}

bool all_finite(const MomentTrajectoryEntry& e) noexcept {
  return std::isfinite(e.phase) && std::isfinite(e.phase_modulation) && std::isfinite(e.amplitude) &&
         std::isfinite(e.table_position) && std::isfinite(e.frequency_hz);
}

// Every control but the phase equal at all nodes, everything finite.
bool constant_controls(const PhaseTrajectory& trajectory) noexcept {
  if (trajectory.uniform == 0 || !std::isfinite(trajectory.increment)) return false;
  const MomentTrajectoryEntry& first = trajectory.entries[0];
  for (const MomentTrajectoryEntry& e : trajectory.entries) {
    if (!all_finite(e)) return false;
    if (e.phase_modulation != first.phase_modulation || e.amplitude != first.amplitude ||
        e.table_position != first.table_position || e.frequency_hz != first.frequency_hz)
      return false;
  }
  return true;
}

// A steady tone asks for the same harmonic plans and steps sample after
// sample: both are pure functions of their operands, so each harmonic's
// last pair is kept per thread, keyed by the operands' bits, and handed out
// again unchanged. Fixed storage, no allocation.
struct PlanMemo {
  std::uint64_t lo = 0, hi = 0, tolerance = 0, step_lo = 0, step_hi = 0;
  bool filled = false;
  dsp::BernsteinPhaseMoments plan{};
  std::optional<Rotation> step;
};
constexpr std::size_t kPlanMemos = 64;
thread_local PlanMemo plan_memos[kPlanMemos];

const dsp::BernsteinPhaseMoments& remembered_plan(std::uint64_t k, Interval angle, double tau,
                                                  Interval step_turns) noexcept {
  PlanMemo& m = plan_memos[k % kPlanMemos];
  const std::uint64_t lo = dsp::bits_of(angle.lo), hi = dsp::bits_of(angle.hi), t = dsp::bits_of(tau);
  const std::uint64_t slo = dsp::bits_of(step_turns.lo), shi = dsp::bits_of(step_turns.hi);
  if (!m.filled || m.lo != lo || m.hi != hi || m.tolerance != t) {
    m.plan = dsp::BernsteinPhaseMoments::make(angle.lo, angle.hi, tau);
    m.lo = lo, m.hi = hi, m.tolerance = t;
    m.filled = false;  // the step below is refreshed with it
  }
  if (!m.filled || m.step_lo != slo || m.step_hi != shi) {
    m.step = rotation_of(step_turns);
    m.step_lo = slo, m.step_hi = shi;
  }
  m.filled = true;
  return m.plan;
}

// The step of the harmonic whose plan was just asked for.
const std::optional<Rotation>& remembered_step(std::uint64_t k) noexcept { return plan_memos[k % kPlanMemos].step; }

// One sub-interval's update of the eight moment sums,
// row[m] += x1·re(pm) - x2·im(pm), on the sums held as their lower and upper
// ends (lo[m], hi[m]). The same steps as the interval code below: four
// products, their least and greatest stepped outward, exact zeros skipped.
// x1, x2 and every pm are finite, so no product is NaN.
struct MomentLanes {
  alignas(32) double re_lo[8], re_hi[8], im_lo[8], im_hi[8];
};

void row_step_scalar(double* lo, double* hi, Interval x1, Interval x2, const MomentLanes& p, std::size_t m) noexcept {
  const Interval re{p.re_lo[m], p.re_hi[m]};
  const Interval im{p.im_lo[m], p.im_hi[m]};
  const Interval r = zero_rule::add({lo[m], hi[m]}, zero_rule::sub(zero_rule::mul(x1, re), zero_rule::mul(x2, im)));
  lo[m] = r.lo;
  hi[m] = r.hi;
}

namespace lanes = dsp::lanes;
namespace il = dsp::interval_lanes;

__attribute__((target("avx2"), always_inline)) inline __m256d both_zero4(__m256d lo, __m256d hi) noexcept {
  const __m256d zero = _mm256_setzero_pd();
  return _mm256_and_pd(_mm256_cmp_pd(lo, zero, _CMP_EQ_OQ), _mm256_cmp_pd(hi, zero, _CMP_EQ_OQ));
}

// Outward(l, u), or the whole line unless u >= l.
__attribute__((target("avx2"), always_inline)) inline void outward4(__m256d l, __m256d u, __m256d& lo,
                                                                    __m256d& hi) noexcept {
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d ordered = _mm256_cmp_pd(u, l, _CMP_GE_OQ);
  lo = _mm256_blendv_pd(_mm256_sub_pd(_mm256_setzero_pd(), inf), il::next_down<4>(l), ordered);
  hi = _mm256_blendv_pd(inf, il::next_up<4>(u), ordered);
}

// x (a non-zero finite interval) times the lanes y whose zero mask is
// y_zero, [0, 0] where y is. Finite: the products cannot overflow, so the
// outward steps need not handle infinities.
template <bool Finite>
__attribute__((target("avx2"), always_inline)) inline void mul4(Interval x, __m256d ylo, __m256d yhi, __m256d y_zero,
                                                                __m256d& lo, __m256d& hi) noexcept {
  const __m256d xl = _mm256_set1_pd(x.lo), xh = _mm256_set1_pd(x.hi);
  const __m256d p1 = _mm256_mul_pd(xl, ylo), p2 = _mm256_mul_pd(xl, yhi);
  const __m256d p3 = _mm256_mul_pd(xh, ylo), p4 = _mm256_mul_pd(xh, yhi);
  const __m256d least = _mm256_min_pd(_mm256_min_pd(p2, p1), _mm256_min_pd(p4, p3));
  const __m256d most = _mm256_max_pd(_mm256_max_pd(p2, p1), _mm256_max_pd(p4, p3));
  if constexpr (Finite) {
    lo = _mm256_andnot_pd(y_zero, il::down_finite<4>(least));
    hi = _mm256_andnot_pd(y_zero, il::up_finite<4>(most));
  } else {
    lo = _mm256_andnot_pd(y_zero, il::next_down<4>(least));
    hi = _mm256_andnot_pd(y_zero, il::next_up<4>(most));
  }
}

bool small(Interval x) noexcept { return std::fabs(x.lo) <= 0x1p996 && std::fabs(x.hi) <= 0x1p996; }

// Rows a..end-1 of one harmonic with finite plan moments p: a row whose
// factors are not both finite takes the scalar steps. False if any row's
// sums are no longer finite. Where every moment is at most 1 and
// the factors at most 2^996, no product or difference can overflow and
// those take the finite steps.
CORVINA_LANE_KERNEL_256 bool rows_avx2(double (*lo)[8], double (*hi)[8], const Interval* x1s,
                                               const Interval* x2s, std::uint64_t a, std::uint64_t end,
                                               const MomentLanes& p) noexcept {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d ones = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  __m256d re_lo[2], re_hi[2], im_lo[2], im_hi[2], re_zero[2], im_zero[2];
  for (std::size_t h = 0; h < 2; ++h) {
    re_lo[h] = _mm256_load_pd(p.re_lo + 4 * h), re_hi[h] = _mm256_load_pd(p.re_hi + 4 * h);
    im_lo[h] = _mm256_load_pd(p.im_lo + 4 * h), im_hi[h] = _mm256_load_pd(p.im_hi + 4 * h);
    re_zero[h] = both_zero4(re_lo[h], re_hi[h]), im_zero[h] = both_zero4(im_lo[h], im_hi[h]);
  }
  bool unit_moments = true;
  for (std::size_t m = 0; m < 8; ++m)
    unit_moments = unit_moments && std::fabs(p.re_lo[m]) <= 1.0 && std::fabs(p.re_hi[m]) <= 1.0 &&
                   std::fabs(p.im_lo[m]) <= 1.0 && std::fabs(p.im_hi[m]) <= 1.0;
  __m256d finite_rows = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  for (std::uint64_t j = a; j < end; ++j) {
    const Interval x1 = x1s[j], x2 = x2s[j];
    if (!finite(x1) || !finite(x2)) {
      for (std::size_t m = 0; m < 8; ++m) {
        row_step_scalar(lo[j], hi[j], x1, x2, p, m);
        if (!std::isfinite(lo[j][m]) || !std::isfinite(hi[j][m])) return false;
      }
      continue;
    }
    const bool x1_zero = x1.is_zero(), x2_zero = x2.is_zero();
    const bool bounded = unit_moments && small(x1) && small(x2);
    for (std::size_t h = 0; h < 2; ++h) {
      __m256d alo = zero, ahi = zero, blo = zero, bhi = zero;
      __m256d tlo, thi;
      if (bounded) {
        if (!x1_zero) mul4<true>(x1, re_lo[h], re_hi[h], re_zero[h], alo, ahi);
        if (!x2_zero) mul4<true>(x2, im_lo[h], im_hi[h], im_zero[h], blo, bhi);
        tlo = il::down_finite<4>(_mm256_sub_pd(alo, bhi)), thi = il::up_finite<4>(_mm256_sub_pd(ahi, blo));
      } else {
        if (!x1_zero) mul4<false>(x1, re_lo[h], re_hi[h], re_zero[h], alo, ahi);
        if (!x2_zero) mul4<false>(x2, im_lo[h], im_hi[h], im_zero[h], blo, bhi);
        outward4(_mm256_sub_pd(alo, bhi), _mm256_sub_pd(ahi, blo), tlo, thi);
      }
      // t = a - b under the zero rule. A product stepped outward is never
      // [0, 0] (its ends would be the least subnormal of both signs), so a
      // product is [0, 0] exactly where a factor is, and t where both are.
      const __m256d a0 = x1_zero ? ones : re_zero[h], b0 = x2_zero ? ones : im_zero[h];
      tlo = _mm256_blendv_pd(tlo, _mm256_xor_pd(bhi, sign), a0);
      thi = _mm256_blendv_pd(thi, _mm256_xor_pd(blo, sign), a0);
      tlo = _mm256_blendv_pd(tlo, alo, b0);
      thi = _mm256_blendv_pd(thi, ahi, b0);
      // row + t under the zero rule
      double* row_lo = lo[j] + 4 * h;
      double* row_hi = hi[j] + 4 * h;
      const __m256d rlo = _mm256_loadu_pd(row_lo), rhi = _mm256_loadu_pd(row_hi);
      const __m256d r0 = both_zero4(rlo, rhi), t0 = _mm256_and_pd(a0, b0);
      // The row and t are finite and proper, so finite candidates take the
      // finite steps; an overflowing one gives a NaN or infinite end, which
      // fails the check below as the infinite end of outward4 would.
      __m256d slo = il::down_finite<4>(_mm256_add_pd(rlo, tlo)), shi = il::up_finite<4>(_mm256_add_pd(rhi, thi));
      slo = _mm256_blendv_pd(_mm256_blendv_pd(slo, rlo, t0), tlo, r0);
      shi = _mm256_blendv_pd(_mm256_blendv_pd(shi, rhi, t0), thi, r0);
      _mm256_storeu_pd(row_lo, slo);
      _mm256_storeu_pd(row_hi, shi);
      finite_rows =
          _mm256_and_pd(finite_rows, _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(slo, abs_mask), inf, _CMP_LT_OQ),
                                                   _mm256_cmp_pd(_mm256_and_pd(shi, abs_mask), inf, _CMP_LT_OQ)));
    }
  }
  // A failed row ends the sum whichever row it was: nothing reads the rows then.
  return _mm256_movemask_pd(finite_rows) == 0xf;
}

// Four harmonics' rotations carried from sub-interval to sub-interval side
// by side, with the x1 = c2·cos - d2·sin and x2 = c2·sin + d2·cos each
// sub-interval's rows take: the steps of box, advance and the zero rule
// above, lane by lane.
struct ChainLanes {
  alignas(32) double zc[4], zs[4], zr[4], wc[4], ws[4], wr[4];
  alignas(32) double c2lo[4], c2hi[4], d2lo[4], d2hi[4];
};
struct ChainRows {
  Interval x1[4][32];
  Interval x2[4][32];
  std::int64_t failed_after[4];  // the sub-interval whose advance failed, or -1
};

struct Ends4 {
  __m256d lo, hi;
};

__attribute__((target("avx2"), always_inline)) inline Ends4 outward_ends4(__m256d l, __m256d u) noexcept {
  Ends4 r;
  outward4(l, u, r.lo, r.hi);
  return r;
}

__attribute__((target("avx2"), always_inline)) inline Ends4 point4(__m256d x) noexcept {
  // max(a, b) and min(a, b) are a > b ? a : b and a < b ? a : b, so a NaN x
  // takes the infinity and every other x is kept: the selects without a
  // mask, which GCC would otherwise re-test lane by lane for each use.
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  return {_mm256_max_pd(x, _mm256_xor_pd(inf, _mm256_set1_pd(-0.0))), _mm256_min_pd(x, inf)};
}

__attribute__((target("avx2"), always_inline)) inline Ends4 add4(Ends4 x, Ends4 y) noexcept {
  return outward_ends4(_mm256_add_pd(x.lo, y.lo), _mm256_add_pd(x.hi, y.hi));
}

__attribute__((target("avx2"), always_inline)) inline Ends4 sub4(Ends4 x, Ends4 y) noexcept {
  return outward_ends4(_mm256_sub_pd(x.lo, y.hi), _mm256_sub_pd(x.hi, y.lo));
}

__attribute__((target("avx2"), always_inline)) inline Ends4 imul4(Ends4 x, Ends4 y) noexcept {
  const __m256d p1 = _mm256_mul_pd(x.lo, y.lo), p2 = _mm256_mul_pd(x.lo, y.hi);
  const __m256d p3 = _mm256_mul_pd(x.hi, y.lo), p4 = _mm256_mul_pd(x.hi, y.hi);
  const __m256d nan = _mm256_or_pd(_mm256_cmp_pd(p1, p2, _CMP_UNORD_Q), _mm256_cmp_pd(p3, p4, _CMP_UNORD_Q));
  const __m256d least = _mm256_min_pd(_mm256_min_pd(p2, p1), _mm256_min_pd(p4, p3));
  const __m256d most = _mm256_max_pd(_mm256_max_pd(p2, p1), _mm256_max_pd(p4, p3));
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  return {_mm256_blendv_pd(il::next_down<4>(least), _mm256_xor_pd(inf, _mm256_set1_pd(-0.0)), nan),
          _mm256_blendv_pd(il::next_up<4>(most), inf, nan)};
}

// The zero rule's mul, add and sub.
__attribute__((target("avx2"), always_inline)) inline Ends4 zmul4(Ends4 x, Ends4 y) noexcept {
  const __m256d zero = _mm256_or_pd(both_zero4(x.lo, x.hi), both_zero4(y.lo, y.hi));
  const Ends4 p = imul4(x, y);
  return {_mm256_andnot_pd(zero, p.lo), _mm256_andnot_pd(zero, p.hi)};
}

__attribute__((target("avx2"), always_inline)) inline Ends4 zadd4(Ends4 x, Ends4 y) noexcept {
  const __m256d x0 = both_zero4(x.lo, x.hi), y0 = both_zero4(y.lo, y.hi);
  const Ends4 s = add4(x, y);
  return {_mm256_blendv_pd(_mm256_blendv_pd(s.lo, x.lo, y0), y.lo, x0),
          _mm256_blendv_pd(_mm256_blendv_pd(s.hi, x.hi, y0), y.hi, x0)};
}

__attribute__((target("avx2"), always_inline)) inline Ends4 zsub4(Ends4 x, Ends4 y) noexcept {
  const __m256d x0 = both_zero4(x.lo, x.hi), y0 = both_zero4(y.lo, y.hi);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const Ends4 s = sub4(x, y);
  return {_mm256_blendv_pd(_mm256_blendv_pd(s.lo, _mm256_xor_pd(y.hi, sign), x0), x.lo, y0),
          _mm256_blendv_pd(_mm256_blendv_pd(s.hi, _mm256_xor_pd(y.lo, sign), x0), x.hi, y0)};
}

__attribute__((target("avx2"), always_inline)) inline __m256d clamp_unit4(__m256d x) noexcept {
  const __m256d one = _mm256_set1_pd(1.0), minus_one = _mm256_set1_pd(-1.0);
  // 1 < x ? 1 : x, then -1 > upper ? -1 : upper; a NaN x stays NaN.
  const __m256d upper = _mm256_min_pd(one, x);
  return _mm256_max_pd(minus_one, upper);
}

__attribute__((target("avx2"), always_inline)) inline Ends4 box4(__m256d m, __m256d r) noexcept {
  const Ends4 o = outward_ends4(_mm256_sub_pd(m, r), _mm256_add_pd(m, r));
  return {clamp_unit4(o.lo), clamp_unit4(o.hi)};
}

__attribute__((target("avx2"), always_inline)) inline __m256d rounding_gap4(__m256d x, Ends4 exact) noexcept {
  const __m256d d1 = sub4(point4(x), point4(exact.lo)).hi;
  const __m256d d2 = sub4(point4(exact.hi), point4(x)).hi;
  // d1 > d2 ? d1 : d2, then d > 0 ? d : +0 (NaN included), as max selects.
  const __m256d d = _mm256_max_pd(d1, d2);
  return _mm256_max_pd(d, _mm256_setzero_pd());
}

CORVINA_LANE_KERNEL_256 void run_chains(const ChainLanes& in, std::uint64_t a, std::uint64_t b,
                                               int lanes, ChainRows& out) noexcept {
  __m256d zc = _mm256_load_pd(in.zc), zs = _mm256_load_pd(in.zs), zr = _mm256_load_pd(in.zr);
  const __m256d wc = _mm256_load_pd(in.wc), ws = _mm256_load_pd(in.ws), wr = _mm256_load_pd(in.wr);
  const Ends4 c2{_mm256_load_pd(in.c2lo), _mm256_load_pd(in.c2hi)};
  const Ends4 d2{_mm256_load_pd(in.d2lo), _mm256_load_pd(in.d2hi)};
  const Ends4 pwc = point4(wc), pws = point4(ws), pwr = point4(wr);
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d four = _mm256_set1_pd(4.0);
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  for (std::int64_t& f : out.failed_after) f = -1;
  int failed = 0xf & ~((1 << lanes) - 1);
  alignas(32) double lo1[4], hi1[4], lo2[4], hi2[4];
  for (std::uint64_t j = 0; j < b; ++j) {
    if (j >= a) {
      const Ends4 cosv = box4(zc, zr), sinv = box4(zs, zr);
      const Ends4 x1 = zsub4(zmul4(c2, cosv), zmul4(d2, sinv));
      const Ends4 x2 = zadd4(zmul4(c2, sinv), zmul4(d2, cosv));
      _mm256_store_pd(lo1, x1.lo), _mm256_store_pd(hi1, x1.hi);
      _mm256_store_pd(lo2, x2.lo), _mm256_store_pd(hi2, x2.hi);
      for (std::size_t l = 0; l < 4; ++l) {
        out.x1[l][j] = {lo1[l], hi1[l]};
        out.x2[l][j] = {lo2[l], hi2[l]};
      }
    }
    if (j + 1 < b) {
      const __m256d c = clamp_unit4(_mm256_sub_pd(_mm256_mul_pd(zc, wc), _mm256_mul_pd(zs, ws)));
      const __m256d s = clamp_unit4(_mm256_add_pd(_mm256_mul_pd(zs, wc), _mm256_mul_pd(zc, ws)));
      const Ends4 pzc = point4(zc), pzs = point4(zs), pzr = point4(zr);
      const Ends4 ec = sub4(imul4(pzc, pwc), imul4(pzs, pws));
      const Ends4 es = add4(imul4(pzs, pwc), imul4(pzc, pws));
      const Ends4 grown = add4(add4(pzr, pwr), imul4(pzr, pwr));
      __m256d r = add4(grown, add4(point4(rounding_gap4(c, ec)), point4(rounding_gap4(s, es)))).hi;
      const __m256d usable = _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(r, abs_mask), inf, _CMP_LT_OQ),
                                           _mm256_cmp_pd(r, _mm256_setzero_pd(), _CMP_GE_OQ));
      r = _mm256_min_pd(four, r);  // 4 < r ? 4 : r
      const int bad = ~_mm256_movemask_pd(usable) & 0xf & ~failed;
      for (std::size_t l = 0; l < 4; ++l)
        if (bad & (1 << l)) out.failed_after[l] = static_cast<std::int64_t>(j);
      failed |= bad;
      if (failed == 0xf) return;
      zc = c, zs = s, zr = r;
    }
  }
}

// The chains again for lanes whose values keep every step finite: unit
// rotations (|c|, |s| <= 1, radii in [0, 4]) and coefficients of at most
// 2^996, so that no product, sum or step can overflow. There every
// candidate end is finite and ordered, the point products are one product
// stepped both ways and of the radius sums only the upper ends are read, so
// the steps reduce to the outward steps of finite values: the same bits with
// far fewer operations. Any other group takes run_chains.
__attribute__((target("avx2"), always_inline)) inline Ends4 out_finite4(__m256d l, __m256d u) noexcept {
  return {il::down_finite<4>(l), il::up_finite<4>(u)};
}

__attribute__((target("avx2"), always_inline)) inline Ends4 zmul_finite4(Ends4 x, Ends4 y) noexcept {
  const __m256d zero = _mm256_or_pd(both_zero4(x.lo, x.hi), both_zero4(y.lo, y.hi));
  const __m256d p1 = _mm256_mul_pd(x.lo, y.lo), p2 = _mm256_mul_pd(x.lo, y.hi);
  const __m256d p3 = _mm256_mul_pd(x.hi, y.lo), p4 = _mm256_mul_pd(x.hi, y.hi);
  const Ends4 p = out_finite4(_mm256_min_pd(_mm256_min_pd(p2, p1), _mm256_min_pd(p4, p3)),
                              _mm256_max_pd(_mm256_max_pd(p2, p1), _mm256_max_pd(p4, p3)));
  return {_mm256_andnot_pd(zero, p.lo), _mm256_andnot_pd(zero, p.hi)};
}

__attribute__((target("avx2"), always_inline)) inline Ends4 zadd_finite4(Ends4 x, Ends4 y) noexcept {
  const __m256d x0 = both_zero4(x.lo, x.hi), y0 = both_zero4(y.lo, y.hi);
  const Ends4 s = out_finite4(_mm256_add_pd(x.lo, y.lo), _mm256_add_pd(x.hi, y.hi));
  return {_mm256_blendv_pd(_mm256_blendv_pd(s.lo, x.lo, y0), y.lo, x0),
          _mm256_blendv_pd(_mm256_blendv_pd(s.hi, x.hi, y0), y.hi, x0)};
}

__attribute__((target("avx2"), always_inline)) inline Ends4 zsub_finite4(Ends4 x, Ends4 y) noexcept {
  const __m256d x0 = both_zero4(x.lo, x.hi), y0 = both_zero4(y.lo, y.hi);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const Ends4 s = out_finite4(_mm256_sub_pd(x.lo, y.hi), _mm256_sub_pd(x.hi, y.lo));
  return {_mm256_blendv_pd(_mm256_blendv_pd(s.lo, _mm256_xor_pd(y.hi, sign), x0), x.lo, y0),
          _mm256_blendv_pd(_mm256_blendv_pd(s.hi, _mm256_xor_pd(y.lo, sign), x0), x.hi, y0)};
}

__attribute__((target("avx2"), always_inline)) inline __m256d within4(const double* v, __m256d bound) noexcept {
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  return _mm256_cmp_pd(_mm256_and_pd(_mm256_load_pd(v), abs_mask), bound, _CMP_LE_OQ);
}

__attribute__((target("avx2"), always_inline)) inline __m256d radius4(const double* v) noexcept {
  const __m256d r = _mm256_load_pd(v);
  return _mm256_and_pd(_mm256_cmp_pd(r, _mm256_setzero_pd(), _CMP_GE_OQ), _mm256_cmp_pd(r, _mm256_set1_pd(4.0), _CMP_LE_OQ));
}

// The lanes run_chains_finite may take.
__attribute__((target("avx2"))) bool finite_chains(const ChainLanes& in) noexcept {
  const __m256d one = _mm256_set1_pd(1.0), limit = _mm256_set1_pd(0x1p996);
  __m256d ok = _mm256_and_pd(_mm256_and_pd(within4(in.zc, one), within4(in.zs, one)),
                             _mm256_and_pd(within4(in.wc, one), within4(in.ws, one)));
  ok = _mm256_and_pd(ok, _mm256_and_pd(radius4(in.zr), radius4(in.wr)));
  ok = _mm256_and_pd(ok, _mm256_and_pd(_mm256_and_pd(within4(in.c2lo, limit), within4(in.c2hi, limit)),
                                       _mm256_and_pd(within4(in.d2lo, limit), within4(in.d2hi, limit))));
  return _mm256_movemask_pd(ok) == 0xf;
}

CORVINA_LANE_KERNEL_256 void run_chains_finite(const ChainLanes& in, std::uint64_t a, std::uint64_t b,
                                                      int lanes, ChainRows& out) noexcept {
  __m256d zc = _mm256_load_pd(in.zc), zs = _mm256_load_pd(in.zs), zr = _mm256_load_pd(in.zr);
  const __m256d wc = _mm256_load_pd(in.wc), ws = _mm256_load_pd(in.ws), wr = _mm256_load_pd(in.wr);
  const Ends4 c2{_mm256_load_pd(in.c2lo), _mm256_load_pd(in.c2hi)};
  const Ends4 d2{_mm256_load_pd(in.d2lo), _mm256_load_pd(in.d2hi)};
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d four = _mm256_set1_pd(4.0);
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  for (std::int64_t& f : out.failed_after) f = -1;
  int failed = 0xf & ~((1 << lanes) - 1);
  alignas(32) double lo1[4], hi1[4], lo2[4], hi2[4];
  for (std::uint64_t j = 0; j < b; ++j) {
    if (j >= a) {
      const Ends4 co = out_finite4(_mm256_sub_pd(zc, zr), _mm256_add_pd(zc, zr));
      const Ends4 so = out_finite4(_mm256_sub_pd(zs, zr), _mm256_add_pd(zs, zr));
      const Ends4 cosv{clamp_unit4(co.lo), clamp_unit4(co.hi)}, sinv{clamp_unit4(so.lo), clamp_unit4(so.hi)};
      const Ends4 x1 = zsub_finite4(zmul_finite4(c2, cosv), zmul_finite4(d2, sinv));
      const Ends4 x2 = zadd_finite4(zmul_finite4(c2, sinv), zmul_finite4(d2, cosv));
      _mm256_store_pd(lo1, x1.lo), _mm256_store_pd(hi1, x1.hi);
      _mm256_store_pd(lo2, x2.lo), _mm256_store_pd(hi2, x2.hi);
      for (std::size_t l = 0; l < 4; ++l) {
        out.x1[l][j] = {lo1[l], hi1[l]};
        out.x2[l][j] = {lo2[l], hi2[l]};
      }
    }
    if (j + 1 < b) {
      const __m256d cw = _mm256_mul_pd(zc, wc), sw = _mm256_mul_pd(zs, ws);
      const __m256d scw = _mm256_mul_pd(zs, wc), csw = _mm256_mul_pd(zc, ws);
      const __m256d c = clamp_unit4(_mm256_sub_pd(cw, sw));
      const __m256d s = clamp_unit4(_mm256_add_pd(scw, csw));
      const __m256d ec_lo = il::down_finite<4>(_mm256_sub_pd(il::down_finite<4>(cw), il::up_finite<4>(sw)));
      const __m256d ec_hi = il::up_finite<4>(_mm256_sub_pd(il::up_finite<4>(cw), il::down_finite<4>(sw)));
      const __m256d es_lo = il::down_finite<4>(_mm256_add_pd(il::down_finite<4>(scw), il::down_finite<4>(csw)));
      const __m256d es_hi = il::up_finite<4>(_mm256_add_pd(il::up_finite<4>(scw), il::up_finite<4>(csw)));
      const __m256d grown = il::up_finite<4>(
          _mm256_add_pd(il::up_finite<4>(_mm256_add_pd(zr, wr)), il::up_finite<4>(_mm256_mul_pd(zr, wr))));
      const __m256d gc = _mm256_max_pd(
          _mm256_max_pd(il::up_finite<4>(_mm256_sub_pd(c, ec_lo)), il::up_finite<4>(_mm256_sub_pd(ec_hi, c))),
          _mm256_setzero_pd());
      const __m256d gs = _mm256_max_pd(
          _mm256_max_pd(il::up_finite<4>(_mm256_sub_pd(s, es_lo)), il::up_finite<4>(_mm256_sub_pd(es_hi, s))),
          _mm256_setzero_pd());
      __m256d r = il::up_finite<4>(_mm256_add_pd(grown, il::up_finite<4>(_mm256_add_pd(gc, gs))));
      const __m256d usable = _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(r, abs_mask), inf, _CMP_LT_OQ),
                                           _mm256_cmp_pd(r, _mm256_setzero_pd(), _CMP_GE_OQ));
      r = _mm256_min_pd(four, r);  // 4 < r ? 4 : r
      const int bad = ~_mm256_movemask_pd(usable) & 0xf & ~failed;
      for (std::size_t l = 0; l < 4; ++l)
        if (bad & (1 << l)) out.failed_after[l] = static_cast<std::int64_t>(j);
      failed |= bad;
      if (failed == 0xf) return;
      zc = c, zs = s, zr = r;
    }
  }
}

// A group of one: the chain of the scalar loop, into the first lane.
void scalar_chain(Rotation z, Rotation step, Interval c2, Interval d2, std::uint64_t a, std::uint64_t b,
                  ChainRows& out) noexcept {
  out.failed_after[0] = -1;
  for (std::uint64_t j = 0; j < b; ++j) {
    if (j >= a) {
      const Interval cosv = box(z.c, z.r);
      const Interval sinv = box(z.s, z.r);
      out.x1[0][j] = zero_rule::sub(zero_rule::mul(c2, cosv), zero_rule::mul(d2, sinv));
      out.x2[0][j] = zero_rule::add(zero_rule::mul(c2, sinv), zero_rule::mul(d2, cosv));
    }
    if (j + 1 < b) {
      const std::optional<Rotation> next = advance(z, step);
      if (!next) {
        out.failed_after[0] = static_cast<std::int64_t>(j);
        return;
      }
      z = *next;
    }
  }
}

// scalar_chain for a unit rotation and step (|c|, |s| <= 1, radii in
// [0, 4]), which every step keeps so, and coefficients of at most 2^996:
// each candidate end is then finite and ordered, the point products are one
// product stepped both ways, and of the radius sums only the upper ends are
// read. The same bits through the outward steps of finite values.
double up_finite(double x) noexcept {
  const double y = x + 0.0;  // -0 + 0 is +0, which steps to the least subnormal
  const std::uint64_t b = dsp::bits_of(y);
  return dsp::from_bits(y < 0.0 ? b - 1 : b + 1);
}

double down_finite(double x) noexcept { return -up_finite(-x); }  // nextDown(x) = -nextUp(-x)

bool unit_rotation(const Rotation& z) noexcept {
  return std::fabs(z.c) <= 1.0 && std::fabs(z.s) <= 1.0 && z.r >= 0.0 && z.r <= 4.0;
}

double gap_finite(double x, double lo, double hi) noexcept {
  const double d1 = up_finite(x - lo);
  const double d2 = up_finite(hi - x);
  const double d = d1 > d2 ? d1 : d2;
  return d > 0.0 ? d : 0.0;
}

// The rows of a lone chain's rotations, four sub-intervals side by side:
// lane l of a group is sub-interval j + l, with the steps of scalar_chain's
// rows for a coefficient pair of at most 2^996.
CORVINA_LANE_KERNEL_256 void lone_chain_rows(const double* zc, const double* zs, const double* zr,
                                                    Interval c2, Interval d2, std::uint64_t a, std::uint64_t end,
                                                    ChainRows& out) noexcept {
  const Ends4 c2v{_mm256_set1_pd(c2.lo), _mm256_set1_pd(c2.hi)}, d2v{_mm256_set1_pd(d2.lo), _mm256_set1_pd(d2.hi)};
  alignas(32) double lo1[4], hi1[4], lo2[4], hi2[4];
  for (std::uint64_t j = a; j < end; j += 4) {
    const __m256d c = _mm256_loadu_pd(zc + j), sn = _mm256_loadu_pd(zs + j), r = _mm256_loadu_pd(zr + j);
    const Ends4 co = out_finite4(_mm256_sub_pd(c, r), _mm256_add_pd(c, r));
    const Ends4 so = out_finite4(_mm256_sub_pd(sn, r), _mm256_add_pd(sn, r));
    const Ends4 cosv{clamp_unit4(co.lo), clamp_unit4(co.hi)}, sinv{clamp_unit4(so.lo), clamp_unit4(so.hi)};
    const Ends4 x1 = zsub_finite4(zmul_finite4(c2v, cosv), zmul_finite4(d2v, sinv));
    const Ends4 x2 = zadd_finite4(zmul_finite4(c2v, sinv), zmul_finite4(d2v, cosv));
    _mm256_store_pd(lo1, x1.lo), _mm256_store_pd(hi1, x1.hi);
    _mm256_store_pd(lo2, x2.lo), _mm256_store_pd(hi2, x2.hi);
    for (std::uint64_t l = 0; l < 4 && j + l < end; ++l) {
      out.x1[0][j + l] = {lo1[l], hi1[l]};
      out.x2[0][j + l] = {lo2[l], hi2[l]};
    }
  }
}

// The chain first, keeping each sub-interval's rotation, then its rows.
void scalar_chain_finite(Rotation z, Rotation w, Interval c2, Interval d2, std::uint64_t a, std::uint64_t b,
                         ChainRows& out) noexcept {
  out.failed_after[0] = -1;
  alignas(32) double zc[36] = {}, zs[36] = {}, zr[36] = {};
  std::uint64_t end = b;
  for (std::uint64_t j = 0; j < b; ++j) {
    zc[j] = z.c, zs[j] = z.s, zr[j] = z.r;
    if (j + 1 < b) {
      const double cw = z.c * w.c, sw = z.s * w.s, scw = z.s * w.c, csw = z.c * w.s;
      const double c = clamp_unit(cw - sw);
      const double s = clamp_unit(scw + csw);
      const double ec_lo = down_finite(down_finite(cw) - up_finite(sw));
      const double ec_hi = up_finite(up_finite(cw) - down_finite(sw));
      const double es_lo = down_finite(down_finite(scw) + down_finite(csw));
      const double es_hi = up_finite(up_finite(scw) + up_finite(csw));
      const double grown = up_finite(up_finite(z.r + w.r) + up_finite(z.r * w.r));
      double r = up_finite(grown + up_finite(gap_finite(c, ec_lo, ec_hi) + gap_finite(s, es_lo, es_hi)));
      if (!usable_radius(r)) {
        out.failed_after[0] = static_cast<std::int64_t>(j);
        end = j + 1;
        break;
      }
      z = Rotation{c, s, r};
    }
  }
  lone_chain_rows(zc, zs, zr, c2, d2, a, end, out);
}

// One harmonic as the packed path holds it between its pure steps and its
// side effects: what the scalar loop would compute, taken ahead of the
// counters and rows, which then follow in the scalar order.
struct PendingHarmonic {
  Interval c2, d2;
  MomentLanes moments;
  std::uint32_t terms = 0;
  bool plan_valid = false;
  std::optional<Rotation> z, step;
  Interval turns{};  // of the first sub-interval, whose rotation z is
};

// The rotations z of a group, their series side by side. A harmonic whose
// rotation fails ends the sum there, so the ones after it in the group are
// never read: taking them into the group changes nothing.
void group_rotations(PendingHarmonic* group, int count) noexcept {
  double lo[4], hi[4];
  int lane[4];
  std::size_t n = 0;
  for (int l = 0; l < count; ++l) {
    PendingHarmonic& h = group[l];
    h.z = std::nullopt;
    if (!h.plan_valid || !h.step || !finite(h.turns)) continue;
    lo[n] = h.turns.lo, hi[n] = h.turns.hi, lane[n++] = l;
  }
  dsp::SinCosEnclosure e[4];
  if (n > 0) dsp::spectral_proof::sin_cos_enclosures4(lo, hi, n, e);
  for (std::size_t i = 0; i < n; ++i) group[lane[i]].z = rotation_from(e[i]);
}

// The rows of `count` pending harmonics in order: each one's counters, its
// refusals, then its sub-intervals. Nothing once every harmonic passed.
std::optional<SpectralMoments> finish_group(PendingHarmonic* group, int count, std::uint64_t a,
                                            std::uint64_t b, PhaseMixtureWork& work, double (*lo)[8],
                                            double (*hi)[8]) noexcept {
  const SpectralMoments not_applicable{AffineCarrierNotApplicable{}};
  group_rotations(group, count);
  ChainLanes lanes{};
  ChainRows rows;
  int runnable = 0;
  for (int l = 0; l < count; ++l) {
    const PendingHarmonic& h = group[l];
    if (!h.z || !h.step) break;
    lanes.zc[l] = h.z->c, lanes.zs[l] = h.z->s, lanes.zr[l] = h.z->r;
    lanes.wc[l] = h.step->c, lanes.ws[l] = h.step->s, lanes.wr[l] = h.step->r;
    lanes.c2lo[l] = h.c2.lo, lanes.c2hi[l] = h.c2.hi, lanes.d2lo[l] = h.d2.lo, lanes.d2hi[l] = h.d2.hi;
    ++runnable;
  }
  if (runnable == 1 && unit_rotation(*group[0].z) && unit_rotation(*group[0].step) && small(group[0].c2) &&
      small(group[0].d2))
    scalar_chain_finite(*group[0].z, *group[0].step, group[0].c2, group[0].d2, a, b, rows);
  else if (runnable == 1)
    scalar_chain(*group[0].z, *group[0].step, group[0].c2, group[0].d2, a, b, rows);
  else if (runnable > 1 && finite_chains(lanes))
    run_chains_finite(lanes, a, b, runnable, rows);
  else if (runnable > 1)
    run_chains(lanes, a, b, runnable, rows);
  for (int l = 0; l < count; ++l) {
    const PendingHarmonic& h = group[l];
    if (!bump(work.affine_harmonics)) return SpectralMoments{failed(PhaseMixtureFailure::WorkBudgetExceeded, a, work)};
    if (!add_count(work.affine_series_terms, h.terms))
      return SpectralMoments{failed(PhaseMixtureFailure::WorkBudgetExceeded, a, work)};
    if (!h.plan_valid || !h.z || !h.step) return not_applicable;
    bool plan_finite = true;
    for (std::size_t m = 0; m < 8; ++m)
      plan_finite = plan_finite && std::isfinite(h.moments.re_lo[m]) && std::isfinite(h.moments.re_hi[m]) &&
                    std::isfinite(h.moments.im_lo[m]) && std::isfinite(h.moments.im_hi[m]);
    // A rotation that failed before the first row ends the sum there.
    if (rows.failed_after[l] >= 0 && rows.failed_after[l] < static_cast<std::int64_t>(a)) return not_applicable;
    // Rows up to the one whose rotation failed after it, then the refusal.
    const std::int64_t failed_after = rows.failed_after[l];
    const std::uint64_t end = failed_after >= 0 ? static_cast<std::uint64_t>(failed_after) + 1 : b;
    if (plan_finite) {
      if (!rows_avx2(lo, hi, rows.x1[l], rows.x2[l], a, end, h.moments)) return not_applicable;
    } else {
      for (std::uint64_t j = a; j < end; ++j)
        for (std::size_t m = 0; m < 8; ++m) {
          row_step_scalar(lo[j], hi[j], rows.x1[l][j], rows.x2[l][j], h.moments, m);
          if (!std::isfinite(lo[j][m]) || !std::isfinite(hi[j][m])) return not_applicable;
        }
    }
    if (failed_after >= 0) return not_applicable;
  }
  return std::nullopt;
}

// The harmonic loop of the spectral sum four harmonics at a time; a result
// when it stops the sum early, else nothing and the rows are summed.
std::optional<SpectralMoments> packed_harmonics(const AffineComponents& components, std::uint64_t harmonics,
                                                Interval theta, double tau, Interval d, Interval start_phase,
                                                std::uint64_t a, std::uint64_t b, PhaseMixtureWork& work,
                                                double (*lo)[8], double (*hi)[8]) noexcept {
  using zero_rule::add;
  using zero_rule::mul;
  const SpectralMoments not_applicable{AffineCarrierNotApplicable{}};
  PendingHarmonic group[4];
  int count = 0;
  for (std::uint64_t k = 0; k < harmonics; ++k) {
    Interval ck{0.0, 0.0};
    Interval dk{0.0, 0.0};
    for (std::uint64_t c = 0; c < components.count; ++c) {
      const AffineComponent& comp = components.items[c];
      if (k >= comp.frame->harmonics.size()) continue;
      const HarmonicCoefficients& h = comp.frame->harmonics[k];
      ck = add(ck, mul(comp.weight, point(h.cosine)));
      dk = add(dk, mul(comp.weight, point(h.sine)));
    }
    if (!finite(ck) || !finite(dk)) {
      if (auto r = finish_group(group, count, a, b, work, lo, hi)) return r;
      return not_applicable;
    }
    if (ck.is_zero() && dk.is_zero()) continue;
    PendingHarmonic& h = group[count++];
    const Interval kk = point(static_cast<double>(k));
    const dsp::BernsteinPhaseMoments& plan = remembered_plan(k, mul(kk, theta), tau, mul(kk, d));
    h.terms = plan.terms;
    h.plan_valid = plan.valid != 0;
    for (std::size_t m = 0; m < 8; ++m) {
      const dsp::ComplexInterval& pm = plan.moments[m];
      h.moments.re_lo[m] = pm.re.lo, h.moments.re_hi[m] = pm.re.hi;
      h.moments.im_lo[m] = pm.im.lo, h.moments.im_hi[m] = pm.im.hi;
    }
    h.step = remembered_step(k);
    h.turns = mul(kk, start_phase);
    h.c2 = mul({2.0, 2.0}, ck);
    h.d2 = mul({2.0, 2.0}, dk);
    // A harmonic that stops the sum ends its group (one whose rotation
    // fails ends it too, found when the group's rotations are taken).
    if (count == 4 || !h.plan_valid || !h.step) {
      if (auto r = finish_group(group, count, a, b, work, lo, hi)) return r;
      count = 0;
    }
  }
  return finish_group(group, count, a, b, work, lo, hi);
}

// AffineCarrier::assemble with each sub-interval's eight moments in two
// groups of four lanes: the same widening, radii and midpoints.
CORVINA_LANE_KERNEL_256 AffineCarrierOutcome assemble_avx2(const SampleMomentGrid& moments, std::uint64_t a,
                                                           std::uint64_t b, PhaseMixtureWork& work,
                                                           double accuracy_target, Interval radius) noexcept {
  const AffineCarrierOutcome not_applicable{AffineCarrierNotApplicable{}};
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d target = _mm256_set1_pd(accuracy_target);
  const __m256d rlo = _mm256_set1_pd(radius.lo), rhi = _mm256_set1_pd(radius.hi);
  const bool widened = !radius.is_zero();
  SampleMoments out;
  for (std::uint64_t i = a; i < b; ++i) {
    const double* in = &moments[i][0].lo;
    SubIntervalMoments& o = out.intervals[i];
    for (std::size_t g = 0; g < 2; ++g) {
      const __m256d v0 = _mm256_loadu_pd(in + 8 * g), v1 = _mm256_loadu_pd(in + 8 * g + 4);
      // Lanes hold moments 4g + (0, 2, 1, 3).
      __m256d lo = _mm256_unpacklo_pd(v0, v1), hi = _mm256_unpackhi_pd(v0, v1);
      if (widened) {
        __m256d wlo, whi;
        outward4(_mm256_add_pd(lo, rlo), _mm256_add_pd(hi, rhi), wlo, whi);
        const __m256d zero = both_zero4(lo, hi);
        lo = _mm256_blendv_pd(wlo, rlo, zero);
        hi = _mm256_blendv_pd(whi, rhi, zero);
      }
      if (!lanes::all(lanes::finite<4>(lo) & lanes::finite<4>(hi))) return not_applicable;
      const __m256d mid = _mm256_add_pd(_mm256_mul_pd(hi, half), _mm256_mul_pd(lo, half));
      const __m256d r1 = il::next_up<4>(_mm256_sub_pd(mid, lo)), r2 = il::next_up<4>(_mm256_sub_pd(hi, mid));
      const __m256d r = _mm256_max_pd(r2, r1);  // r2 > r1 ? r2 : r1
      if (!lanes::all(lanes::finite<4>(r) & lanes::less_equal(lanes::F64<4>(r), target)))
        return not_applicable;
      const __m256d m = _mm256_add_pd(_mm256_mul_pd(half, lo), _mm256_mul_pd(half, hi));
      if (!lanes::all(lanes::finite<4>(m))) return not_applicable;
      double* e = &o.enclosures[4 * g].lo;
      _mm256_storeu_pd(e, _mm256_unpacklo_pd(lo, hi));
      _mm256_storeu_pd(e + 4, _mm256_unpackhi_pd(lo, hi));
      _mm256_storeu_pd(o.radii.data() + 4 * g, _mm256_permute4x64_pd(r, 0xD8));
      _mm256_storeu_pd(o.midpoints.data() + 4 * g, _mm256_permute4x64_pd(m, 0xD8));
    }
    o.candidate_panels = 1;
  }
  if (!add_count(work.affine_admitted_intervals, b - a))
    return {failed(PhaseMixtureFailure::WorkBudgetExceeded, a, work)};
  out.candidate_panels = work.candidate_panels;
  return {out};
}

}  // namespace

MomentSet MomentEnclosures::widen(const MomentSet& moments, Interval radius) noexcept {
  MomentSet out{};
  for (std::size_t k = 0; k < 8; ++k) out[k] = zero_rule::add(moments[k], radius);
  return out;
}

const FrameRecord& AffineCarrier::term_frame(const RateBoundGeometry& bound, const GeometryTerm& term) noexcept {
  const MixtureGeometry& g = *bound.geometry;
  sync::ensure(term.level < g.levels.size(), "index out of bounds: affine term level");
  const MixtureLevel& level = g.levels[term.level];
  sync::ensure(term.frame < level.frame_count && term.frame < level.frames.size(),
               "index out of bounds: affine term frame");
  return level.frames[term.frame];
}

CollectedComponents AffineCarrier::collect_components(const RateBoundGeometry& bound, std::uint32_t component_budget,
                                                      const GeometryLocation& location, std::uint64_t index,
                                                      PhaseMixtureWork& work, double amplitude) noexcept {
  sync::ensure(location.term_count <= 4, "range end index out of range for slice of length 4");
  AffineComponents out;
  const Interval amp = point(amplitude);
  for (std::uint64_t t = 0; t < location.term_count; ++t) {
    const GeometryTerm& term = location.terms[t];
    const FrameRecord& frame = term_frame(bound, term);
    if (frame.amplitude_bound() == 0.0) {
      if (++work.zero_components == 0)
        return {failed(PhaseMixtureFailure::WorkBudgetExceeded, index, work)};
      continue;
    }
    if (work.component_attempts == kCounterMax ||
        !(static_cast<std::uint64_t>(work.component_attempts) + work.reader_hull_calls < component_budget))
      return {failed(PhaseMixtureFailure::ComponentBudgetExceeded, index, work)};
    ++work.component_attempts;
    if (!bump(work.affine_component_attempts))
      return {failed(PhaseMixtureFailure::ComponentBudgetExceeded, index, work)};

    Interval weight{0.0, 0.0};
    if (!amp.is_zero() && !term.frame_weight.offset.is_zero()) weight = Interval::mul(amp, term.frame_weight.offset);
    if (!weight.is_zero() && !term.level_weight.offset.is_zero())
      weight = Interval::mul(weight, term.level_weight.offset);
    if (!finite(weight)) return {AffineCarrierNotApplicable{}};

    sync::ensure(out.count < 4, "index out of bounds: the len is 4");
    out.items[out.count++] = {&frame, weight};
  }
  return {out};
}

CarrierFeasibility AffineCarrier::check_feasible(const AffineCarrierContext& context,
                                                 const GeometryLocation& location) noexcept {
  const ControlChannelSet& set = *context.channels;
  const VariationBound q =
      MixtureGeometry::variation_bound(*context.geometry, location, set.error_bounds[kPhaseChannel].hi,
                                       set.error_bounds[kPositionChannel].hi, set.error_bounds[kFrequencyChannel].hi);
  if (!q.available) return {};
  const std::optional<Interval> a =
      ControlChannelSet::amplitude_over_panel(set, *context.amplitude_values, 0, 0.0, 1.0);
  if (!a) return {};
  const std::optional<double> f = panel_tail_bound(*a, set.error_bounds[kAmplitudeChannel],
                                                   context.geometry->geometry->carrier_scale, q.bound, {0.0, 0.0}, 0.0);
  if (!f) return {};
  return {true, *f};
}

AffineCarrierOutcome AffineCarrier::assemble(const SampleMomentGrid& moments, std::uint64_t a, std::uint64_t b,
                                             PhaseMixtureWork& work, double accuracy_target,
                                             Interval radius) noexcept {
  SampleMoments out;
  for (std::uint64_t i = a; i < b; ++i) {
    const MomentSet sums = MomentEnclosures::widen(moments[i], radius);
    for (const Interval& s : sums)
      if (!finite(s)) return {AffineCarrierNotApplicable{}};
    const MomentValues radii = moment_radii(sums);
    for (double r : radii)
      if (!std::isfinite(r) || !(r <= accuracy_target)) return {AffineCarrierNotApplicable{}};
    const std::optional<MomentValues> mids = finite_midpoints(moment_midpoints(sums));
    if (!mids) return {AffineCarrierNotApplicable{}};
    out.intervals[i] = {sums, *mids, radii, 1};
  }
  if (!add_count(work.affine_admitted_intervals, b - a))
    return {failed(PhaseMixtureFailure::WorkBudgetExceeded, a, work)};
  out.candidate_panels = work.candidate_panels;
  return {out};
}

SpectralMoments AffineCarrier::spectral_moments(const RateBoundGeometry& bound, const AffineSampleDescription& sample,
                                                const AffineComponents& components, std::uint64_t a,
                                                double accuracy_target, std::uint64_t b,
                                                PhaseMixtureWork& work, bool avx2) noexcept {
  using zero_rule::add;
  using zero_rule::mul;
  const SpectralMoments not_applicable{AffineCarrierNotApplicable{}};

  const double scale = zero_rule::mul(zero_rule::magnitude(point(sample.amplitude)),
                                      point(bound.geometry->carrier_scale)).hi;
  if (!std::isfinite(scale)) return not_applicable;
  const Interval t = Interval::outward(accuracy_target * 0.0625, accuracy_target * 0.0625);
  const double floor_one = scale > 1.0 ? scale : 1.0;
  const double tau = Interval::div(point(t.lo), point(floor_one)).lo;
  if (!(tau > 0.0) || !std::isfinite(tau)) return not_applicable;

  const dsp::PiInterval pi = dsp::spectral_proof::pi_interval();
  if (pi.present == 0) return not_applicable;
  const Interval two_pi = Interval::outward(pi.value.lo + pi.value.lo, pi.value.hi + pi.value.hi);

  const Interval advance_turns = point(sample.phase_advance);
  const Interval d = advance_turns.is_zero() ? Interval{0.0, 0.0} : Interval::div(advance_turns, {32.0, 32.0});
  const Interval theta = mul(two_pi, d);
  if (!finite(theta)) return not_applicable;

  // The sums by their ends, each row eight lanes wide.
  struct Sums {
    double lo[32][8];
    double hi[32][8];
  } sums{};
  std::uint64_t harmonics = 0;
  for (std::uint64_t c = 0; c < components.count; ++c)
    if (components.items[c].frame->harmonics.size() > harmonics) harmonics = components.items[c].frame->harmonics.size();

  if (avx2) {
    const std::optional<SpectralMoments> stopped =
        packed_harmonics(components, harmonics, theta, tau, d, sample.start_phase, a, b, work, sums.lo, sums.hi);
    if (stopped) return *stopped;
  }
  for (std::uint64_t k = avx2 ? harmonics : 0; k < harmonics; ++k) {
    Interval ck{0.0, 0.0};
    Interval dk{0.0, 0.0};
    for (std::uint64_t c = 0; c < components.count; ++c) {
      const AffineComponent& comp = components.items[c];
      if (k >= comp.frame->harmonics.size()) continue;
      const HarmonicCoefficients& h = comp.frame->harmonics[k];
      ck = add(ck, mul(comp.weight, point(h.cosine)));
      dk = add(dk, mul(comp.weight, point(h.sine)));
    }
    if (!finite(ck) || !finite(dk)) return not_applicable;
    if (ck.is_zero() && dk.is_zero()) continue;
    if (!bump(work.affine_harmonics)) return {failed(PhaseMixtureFailure::WorkBudgetExceeded, a, work)};

    const Interval kk = point(static_cast<double>(k));
    const Interval angle = mul(kk, theta);
    const dsp::BernsteinPhaseMoments& plan = remembered_plan(k, angle, tau, mul(kk, d));
    if (!add_count(work.affine_series_terms, plan.terms))
      return {failed(PhaseMixtureFailure::WorkBudgetExceeded, a, work)};
    if (plan.valid == 0) return not_applicable;

    std::optional<Rotation> z = rotation_of(mul(kk, sample.start_phase));
    const std::optional<Rotation> step = remembered_step(k);
    if (!z || !step) return not_applicable;

    // The factor 2 of 2·Re(...) is folded into the coefficients (exact).
    const Interval c2 = mul({2.0, 2.0}, ck);
    const Interval d2 = mul({2.0, 2.0}, dk);
    MomentLanes lanes;
    for (std::size_t m = 0; m < 8; ++m) {
      const dsp::ComplexInterval& pm = plan.moments[m];
      lanes.re_lo[m] = pm.re.lo, lanes.re_hi[m] = pm.re.hi, lanes.im_lo[m] = pm.im.lo, lanes.im_hi[m] = pm.im.hi;
    }
    for (std::uint64_t j = 0; j < b; ++j) {
      if (j >= a) {
        const Interval cosv = box(z->c, z->r);
        const Interval sinv = box(z->s, z->r);
        const Interval x1 = zero_rule::sub(mul(c2, cosv), mul(d2, sinv));
        const Interval x2 = add(mul(c2, sinv), mul(d2, cosv));
        double* row_lo = sums.lo[j];
        double* row_hi = sums.hi[j];
        for (std::size_t m = 0; m < 8; ++m) {
          row_step_scalar(row_lo, row_hi, x1, x2, lanes, m);
          if (!std::isfinite(row_lo[m]) || !std::isfinite(row_hi[m])) return not_applicable;
        }
      }
      if (j + 1 < b) {
        z = advance(*z, *step);
        if (!z) return not_applicable;
      }
    }
  }
  SampleMomentGrid grid;
  for (std::size_t j = 0; j < 32; ++j)
    for (std::size_t m = 0; m < 8; ++m) grid[j][m] = {sums.lo[j][m], sums.hi[j][m]};
  return {grid};
}

AffineTaken AffineCarrier::attempt(const AffineCarrierContext& context, const PhaseTrajectory& trajectory,
                                   std::uint64_t a, std::uint64_t b, PhaseMixtureWork& work, SampleMoments& moments,
                                   PhaseMixtureIntegrationError& error) noexcept {
  constexpr AffineTaken not_applicable = AffineTaken::NotApplicable;
  auto fail = [&error](const PhaseMixtureIntegrationError& e) {
    error = e;
    return AffineTaken::Failed;
  };
  if (!(a < b && b <= 32)) return fail(failed(PhaseMixtureFailure::InvalidInterval, a, work));
  if (!ErrorTargets::from_limits(context.limits).usable()) return not_applicable;
  if (!constant_controls(trajectory)) return not_applicable;

  const MomentTrajectoryEntry& start = trajectory.entries[9];
  const Interval modulation = zero_rule::div(point(start.phase_modulation), point(kTwoPi));
  const Interval start_phase = zero_rule::add(point(start.phase), modulation);
  if (!finite(start_phase)) return not_applicable;
  const AffineSampleDescription sample{start_phase, trajectory.increment, start.amplitude, start.table_position,
                                       start.frequency_hz};

  const RateBoundGeometry& bound = *context.geometry;
  const Interval position = point(sample.table_position);
  const Interval frequency = point(sample.frequency);
  const GeometryLocation location = MixtureGeometry::locate(bound, true, true, position, frequency, frequency,
                                                            sample.table_position, sample.frequency);
  if (location.frequency_mode == 2) return not_applicable;
  sync::ensure(location.term_count <= 4, "range end index out of range for slice of length 4");
  bool audible = false;
  for (std::uint64_t t = 0; t < location.term_count; ++t) {
    const GeometryTerm& term = location.terms[t];
    if (!constant_weight(term.frame_weight) || !constant_weight(term.level_weight)) return not_applicable;
  }
  for (std::uint64_t t = 0; t < location.term_count; ++t)
    if (term_frame(bound, location.terms[t]).amplitude_bound() != 0.0) audible = true;
  if (!audible) return not_applicable;

  if (!bump(work.affine_attempts)) return fail(failed(PhaseMixtureFailure::WorkBudgetExceeded, a, work));
  for (std::uint64_t i = a; i < b; ++i) {
    if (work.candidate_panels >= context.limits.candidate_panel_budget)
      return fail(failed(PhaseMixtureFailure::WorkBudgetExceeded, i, work));
    ++work.candidate_panels;
    if (++work.stable_panels == 0) return fail(failed(PhaseMixtureFailure::WorkBudgetExceeded, i, work));
  }

  const CollectedComponents collected =
      collect_components(bound, context.limits.component_budget, location, a, work, sample.amplitude);
  if (const auto* e = std::get_if<PhaseMixtureIntegrationError>(&collected.result)) return fail(*e);
  const auto* components = std::get_if<AffineComponents>(&collected.result);
  if (components == nullptr) return not_applicable;

  const CarrierFeasibility feasible = check_feasible(context, location);
  if (!feasible.ok) return not_applicable;

  const AffineTaken read = AffineReader::read(context, sample, location, a, b, feasible.bound, work, moments, error);
  if (read != AffineTaken::NotApplicable) return read;

  // Every degree-7 Bernstein weight integrates to 1/8 over a sub-interval.
  const double r = feasible.bound == 0.0 ? 0.0 : Interval::mul({0.125, 0.125}, point(feasible.bound)).hi;
  if (!std::isfinite(r) || !(r >= 0.0)) return not_applicable;

  const SpectralMoments spectral =
      spectral_moments(bound, sample, *components, a, context.limits.accuracy_target, b, work, context.avx2);
  if (const auto* e = std::get_if<PhaseMixtureIntegrationError>(&spectral.result)) return fail(*e);
  const auto* grid = std::get_if<SampleMomentGrid>(&spectral.result);
  if (grid == nullptr) return not_applicable;
  const Interval widening = r == 0.0 ? Interval{0.0, 0.0} : Interval{-r, r};
  const AffineCarrierOutcome assembled = context.avx2
                                             ? assemble_avx2(*grid, a, b, work, context.limits.accuracy_target, widening)
                                             : assemble(*grid, a, b, work, context.limits.accuracy_target, widening);
  if (const auto* e = std::get_if<PhaseMixtureIntegrationError>(&assembled.result)) return fail(*e);
  const auto* done = std::get_if<SampleMoments>(&assembled.result);
  if (done == nullptr) return not_applicable;
  moments = *done;
  return AffineTaken::Moments;
}

AffineCarrierOutcome AffineCarrier::attempt(const AffineCarrierContext& context, const PhaseTrajectory& trajectory,
                                            std::uint64_t a, std::uint64_t b, PhaseMixtureWork& work) noexcept {
  AffineCarrierOutcome out{SampleMoments{}};
  PhaseMixtureIntegrationError error;
  const AffineTaken taken = attempt(context, trajectory, a, b, work, std::get<SampleMoments>(out.result), error);
  if (taken == AffineTaken::NotApplicable) out.result = AffineCarrierNotApplicable{};
  if (taken == AffineTaken::Failed) out.result = error;
  return out;
}

}  // namespace corvina::synth
