// AVX2 paths of the packed enclosures, and the AVX-512F forms of the tap
// kernels (at the end). Four intervals per group, held as two
// registers of lower ends and upper ends (lanes in the order 0, 2, 1, 3 after
// the unpack; every operation is lane-wise, so the order never matters).
// Every candidate end is checked before rounding; a group in which any lane
// meets a non-finite value or an improper candidate is redone from its
// unchanged inputs by the scalar step, so both paths give the same bits.
// GCC 12's AVX-512 headers self-initialise their undefined operands, which
// -Wuninitialized and, once many vectors are inlined into one function,
// -Wmaybe-uninitialized report at every use; the lanes are all written.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>

#include "dsp/enclosure/packed.hpp"

namespace corvina::dsp::packed_detail {

namespace {

#define AVX2 __attribute__((target("avx2")))

struct Ends {
  __m256d lo;
  __m256d hi;
};

AVX2 inline Ends load4(const Interval* p) noexcept {
  const __m256d a = _mm256_loadu_pd(&p[0].lo);
  const __m256d b = _mm256_loadu_pd(&p[2].lo);
  return {_mm256_unpacklo_pd(a, b), _mm256_unpackhi_pd(a, b)};
}

AVX2 inline void store4(Interval* p, Ends e) noexcept {
  _mm256_storeu_pd(&p[0].lo, _mm256_unpacklo_pd(e.lo, e.hi));
  _mm256_storeu_pd(&p[2].lo, _mm256_unpackhi_pd(e.lo, e.hi));
}

// All-ones lanes where |v| is finite.
AVX2 inline __m256d finite(__m256d v) noexcept {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
  return _mm256_cmp_pd(magnitude, _mm256_set1_pd(1.7976931348623157e308), _CMP_LE_OQ);
}

AVX2 inline __m256d finite(Ends e) noexcept { return _mm256_and_pd(finite(e.lo), finite(e.hi)); }

AVX2 inline __m256d is_zero(Ends e) noexcept {
  const __m256d z = _mm256_setzero_pd();
  return _mm256_and_pd(_mm256_cmp_pd(e.lo, z, _CMP_EQ_OQ), _mm256_cmp_pd(e.hi, z, _CMP_EQ_OQ));
}

AVX2 inline bool all(__m256d mask) noexcept { return _mm256_movemask_pd(mask) == 0xF; }

// The bit steps of next_down and next_up for finite values: the magnitude
// shrinks by one where `shrink` is set and grows elsewhere; a zero of either
// sign becomes the signed smallest number `at_zero`.
AVX2 inline __m256d step_bits(__m256d v, __m256d shrink, double at_zero) noexcept {
  const __m256i bits = _mm256_castpd_si256(v);
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i stepped =
      _mm256_blendv_epi8(_mm256_add_epi64(bits, one), _mm256_sub_epi64(bits, one), _mm256_castpd_si256(shrink));
  const __m256d zero = _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_EQ_OQ);
  return _mm256_blendv_pd(_mm256_castsi256_pd(stepped), _mm256_set1_pd(at_zero), zero);
}

AVX2 inline __m256d step_down(__m256d v) noexcept {
  return step_bits(v, _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GT_OQ), -4.9406564584124654e-324);
}

AVX2 inline __m256d step_up(__m256d v) noexcept {
  return step_bits(v, _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_LT_OQ), 4.9406564584124654e-324);
}

// Candidate ends rounded outward; `ok` loses the lanes whose candidates are
// not finite and ordered or whose rounded ends are not finite.
AVX2 inline Ends outward(__m256d lo, __m256d hi, __m256d& ok) noexcept {
  ok = _mm256_and_pd(ok, _mm256_and_pd(finite(lo), finite(hi)));
  ok = _mm256_and_pd(ok, _mm256_cmp_pd(hi, lo, _CMP_GE_OQ));
  const Ends r{step_down(lo), step_up(hi)};
  ok = _mm256_and_pd(ok, finite(r));
  return r;
}

AVX2 inline Ends add(Ends a, Ends b, __m256d& ok) noexcept {
  return outward(_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi), ok);
}

// s * x with the four end products as the scalar path forms them.
AVX2 inline Ends mul(__m256d slo, __m256d shi, Ends x, __m256d& ok) noexcept {
  const __m256d p1 = _mm256_mul_pd(slo, x.lo);
  const __m256d p2 = _mm256_mul_pd(slo, x.hi);
  const __m256d p3 = _mm256_mul_pd(x.lo, shi);
  const __m256d p4 = _mm256_mul_pd(x.hi, shi);
  const __m256d lo = _mm256_min_pd(_mm256_min_pd(p1, p2), _mm256_min_pd(p3, p4));
  const __m256d hi = _mm256_max_pd(_mm256_max_pd(p1, p2), _mm256_max_pd(p3, p4));
  return outward(lo, hi, ok);
}

AVX2 inline Ends select(__m256d mask, Ends if_set, Ends otherwise) noexcept {
  return {_mm256_blendv_pd(otherwise.lo, if_set.lo, mask), _mm256_blendv_pd(otherwise.hi, if_set.hi, mask)};
}

AVX2 inline __m256d proper(Ends e) noexcept { return _mm256_cmp_pd(e.lo, e.hi, _CMP_LE_OQ); }

bool finite_interval(Interval v) noexcept { return std::isfinite(v.lo) && std::isfinite(v.hi); }

// All-ones lanes where -max <= lo <= hi <= max: finite and proper. The tap
// kernels below trust a group only if every operand and every step's result
// passed: each step's vector result then equals the scalar step's, because
// finite proper operands give no NaN product, ordered candidates, and an
// overflowing candidate leaves a NaN or infinite end that fails the test.
AVX2 inline __m256d clean(Ends e) noexcept {
  const __m256d max = _mm256_set1_pd(1.7976931348623157e308);
  const __m256d lo_ok = _mm256_cmp_pd(e.lo, _mm256_set1_pd(-1.7976931348623157e308), _CMP_GE_OQ);
  const __m256d hi_ok = _mm256_cmp_pd(max, e.hi, _CMP_GE_OQ);
  return _mm256_and_pd(_mm256_and_pd(lo_ok, hi_ok), _mm256_cmp_pd(e.hi, e.lo, _CMP_GE_OQ));
}

AVX2 inline Ends stepped(__m256d lo, __m256d hi) noexcept { return {step_down(lo), step_up(hi)}; }

// acc + s * x without the checks (see clean).
AVX2 inline Ends enclose_unchecked(Ends acc, __m256d slo, __m256d shi, Ends x) noexcept {
  const __m256d p1 = _mm256_mul_pd(slo, x.lo);
  const __m256d p2 = _mm256_mul_pd(slo, x.hi);
  const __m256d p3 = _mm256_mul_pd(x.lo, shi);
  const __m256d p4 = _mm256_mul_pd(x.hi, shi);
  const Ends p = stepped(_mm256_min_pd(_mm256_min_pd(p1, p2), _mm256_min_pd(p3, p4)),
                         _mm256_max_pd(_mm256_max_pd(p1, p2), _mm256_max_pd(p3, p4)));
  const Ends sum = stepped(_mm256_add_pd(acc.lo, p.lo), _mm256_add_pd(acc.hi, p.hi));
  return select(is_zero(x), acc, select(is_zero(acc), p, sum));
}

// enclose_unchecked for 0 <= s.lo <= s.hi: with x proper, s.lo·x.lo and
// s.hi·x.lo hold the least product and s.lo·x.hi and s.hi·x.hi the
// greatest, so two comparisons find what four do.
AVX2 inline Ends enclose_unchecked_nonnegative(Ends acc, __m256d slo, __m256d shi, Ends x) noexcept {
  const __m256d p1 = _mm256_mul_pd(slo, x.lo);
  const __m256d p2 = _mm256_mul_pd(slo, x.hi);
  const __m256d p3 = _mm256_mul_pd(x.lo, shi);
  const __m256d p4 = _mm256_mul_pd(x.hi, shi);
  const Ends p = stepped(_mm256_min_pd(p1, p3), _mm256_max_pd(p2, p4));
  const Ends sum = stepped(_mm256_add_pd(acc.lo, p.lo), _mm256_add_pd(acc.hi, p.hi));
  return select(is_zero(x), acc, select(is_zero(acc), p, sum));
}

// h * (a + b) without the checks, [0, 0] where a + b is [0, 0]. A pair sum
// that overflows steps to a NaN end, and the minimum and maximum must carry
// it on for clean to see: min_pd and max_pd return their second operand when
// either is NaN, so q1 (from the lower end) goes second in the minimum and q2
// (from the upper end) second in the maximum. Over NaN-free products the
// order changes at most the sign of a zero, which the step replaces.
AVX2 inline Ends product_unchecked(Ends a, Ends b, __m256d h) noexcept {
  const Ends pair = stepped(_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi));
  const Ends u = select(is_zero(a), b, select(is_zero(b), a, pair));
  const __m256d q1 = _mm256_mul_pd(u.lo, h);
  const __m256d q2 = _mm256_mul_pd(u.hi, h);
  const Ends p = stepped(_mm256_min_pd(q2, q1), _mm256_max_pd(q1, q2));
  const __m256d u_zero = is_zero(u);
  return {_mm256_andnot_pd(u_zero, p.lo), _mm256_andnot_pd(u_zero, p.hi)};
}

AVX2 inline Ends accumulate_unchecked(Ends y, Ends p) noexcept {
  const Ends sum = stepped(_mm256_add_pd(y.lo, p.lo), _mm256_add_pd(y.hi, p.hi));
  return select(is_zero(p), y, select(is_zero(y), p, sum));
}

// Two groups side by side: each group's taps form one dependent chain.
constexpr std::size_t kTapGroups = 4;

}  // namespace

AVX2 void enclose_avx2(std::span<const Interval> x, std::span<Interval> acc, Interval s) noexcept {
  const std::size_t n = x.size() < acc.size() ? x.size() : acc.size();
  if (!finite_interval(s)) return enclose_scalar(x.first(n), acc.first(n), s);
  const __m256d slo = _mm256_set1_pd(s.lo);
  const __m256d shi = _mm256_set1_pd(s.hi);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Ends xv = load4(&x[i]);
    const __m256d x_zero = is_zero(xv);
    if (all(x_zero)) continue;
    const Ends av = load4(&acc[i]);
    __m256d ok = _mm256_and_pd(finite(xv), finite(av));
    if (all(ok)) {
      const Ends p = mul(slo, shi, xv, ok);
      const Ends sum = add(av, p, ok);
      const Ends r = select(x_zero, av, select(is_zero(av), p, sum));
      ok = _mm256_and_pd(ok, _mm256_and_pd(finite(r), proper(r)));
      if (all(ok)) {
        store4(&acc[i], r);
        continue;
      }
    }
    enclose_scalar(x.subspan(i, 4), acc.subspan(i, 4), s);
  }
  enclose_scalar(x.subspan(i, n - i), acc.subspan(i, n - i), s);
}

namespace {
// One Horner group with a multiplier per lane; false when it must be redone
// in scalar.
AVX2 inline bool horner_group(__m256d slo, __m256d shi, __m256d s_zero, const Interval* c, Interval* y) noexcept {
  const Ends cv = load4(c);
  const Ends yv = load4(y);
  __m256d ok = _mm256_and_pd(finite(cv), finite(yv));
  if (!all(ok)) return false;
  const Ends p = mul(slo, shi, yv, ok);
  const Ends sum = add(cv, p, ok);
  const __m256d keep_c = _mm256_or_pd(s_zero, is_zero(yv));
  const Ends r = select(keep_c, cv, select(is_zero(cv), p, sum));
  ok = _mm256_and_pd(ok, _mm256_and_pd(finite(r), proper(r)));
  if (!all(ok)) return false;
  store4(y, r);
  return true;
}
}  // namespace

AVX2 void horner_avx2(std::span<const Interval> c, std::span<Interval> y, Interval s) noexcept {
  const std::size_t n = c.size() < y.size() ? c.size() : y.size();
  if (!finite_interval(s)) return horner_scalar(c.first(n), y.first(n), s);
  const __m256d slo = _mm256_set1_pd(s.lo);
  const __m256d shi = _mm256_set1_pd(s.hi);
  const __m256d s_zero = s.is_zero() ? _mm256_castsi256_pd(_mm256_set1_epi64x(-1)) : _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    if (!horner_group(slo, shi, s_zero, &c[i], &y[i])) horner_scalar(c.subspan(i, 4), y.subspan(i, 4), s);
  horner_scalar(c.subspan(i, n - i), y.subspan(i, n - i), s);
}

AVX2 void horner_elementwise_avx2(std::span<const Interval> x, std::span<const Interval> c,
                                  std::span<Interval> y) noexcept {
  std::size_t n = x.size() < c.size() ? x.size() : c.size();
  n = n < y.size() ? n : y.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Ends xv = load4(&x[i]);
    const bool vector_ok = all(finite(xv)) && horner_group(xv.lo, xv.hi, is_zero(xv), &c[i], &y[i]);
    if (!vector_ok)
      for (std::size_t k = i; k < i + 4; ++k) y[k] = PackedEnclosure::horner_step(c[k], x[k], y[k]);
  }
  for (; i < n; ++i) y[i] = PackedEnclosure::horner_step(c[i], x[i], y[i]);
}

AVX2 void symmetric_avx2(std::span<const Interval> a, std::span<const Interval> b, std::span<Interval> y,
                         double h) noexcept {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  n = n < y.size() ? n : y.size();
  if (!std::isfinite(h)) return symmetric_scalar(a.first(n), b.first(n), y.first(n), h);
  const __m256d hv = _mm256_set1_pd(h);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Ends av = load4(&a[i]);
    const Ends bv = load4(&b[i]);
    const Ends yv = load4(&y[i]);
    __m256d ok = _mm256_and_pd(_mm256_and_pd(finite(av), finite(bv)), finite(yv));
    ok = _mm256_and_pd(ok, _mm256_and_pd(_mm256_and_pd(proper(av), proper(bv)), proper(yv)));
    if (all(ok)) {
      const __m256d a_zero = is_zero(av);
      const __m256d b_zero = is_zero(bv);
      const Ends pair = add(av, bv, ok);
      const Ends u = select(a_zero, bv, select(b_zero, av, pair));
      const __m256d q1 = _mm256_mul_pd(u.lo, hv);
      const __m256d q2 = _mm256_mul_pd(u.hi, hv);
      const Ends p = outward(_mm256_min_pd(q1, q2), _mm256_max_pd(q1, q2), ok);
      const Ends sum = add(yv, p, ok);
      // A pair sum of [0, 0] gives the product [0, 0], which leaves y.
      const Ends r = select(is_zero(u), yv, select(is_zero(yv), p, sum));
      ok = _mm256_and_pd(ok, _mm256_and_pd(finite(r), proper(r)));
      if (all(ok)) {
        store4(&y[i], r);
        continue;
      }
    }
    symmetric_scalar(a.subspan(i, 4), b.subspan(i, 4), y.subspan(i, 4), h);
  }
  symmetric_scalar(a.subspan(i, n - i), b.subspan(i, n - i), y.subspan(i, n - i), h);
}

namespace {
namespace x4 {
constexpr std::size_t kLanes = 4;
using Mask = __m256d;
AVX2 inline Ends load(const Interval* p) noexcept { return load4(p); }
AVX2 inline void store(Interval* p, Ends e) noexcept { store4(p, e); }
AVX2 inline Mask both(Mask a, Mask b) noexcept { return _mm256_and_pd(a, b); }
AVX2 inline __m256d splat(double x) noexcept { return _mm256_set1_pd(x); }
#define TAP_GROUP_FN AVX2 inline
#include "dsp/enclosure/packed_tap_groups.inc"
#undef TAP_GROUP_FN
}  // namespace x4
}  // namespace

AVX2 std::size_t enclose_taps_avx2(std::span<const Interval> taps, const Interval* const* x,
                                   std::span<Interval> acc) noexcept {
  for (const Interval& s : taps)
    if (!finite_interval(s)) return 0;
  const std::size_t n = acc.size();
  std::size_t i = 0;
  for (; i + 4 * kTapGroups <= n; i += 4 * kTapGroups) x4::enclose_tap_groups<kTapGroups>(taps, x, acc.data(), i);
  for (; i + 4 <= n; i += 4) x4::enclose_tap_groups<1>(taps, x, acc.data(), i);
  return i;
}

AVX2 std::size_t symmetric_taps_avx2(std::span<const double> h, const Interval* const* a, const Interval* const* b,
                                    std::span<Interval> y) noexcept {
  for (double c : h)
    if (!std::isfinite(c)) return 0;
  const std::size_t n = y.size();
  std::size_t i = 0;
  for (; i + 4 * kTapGroups <= n; i += 4 * kTapGroups) x4::symmetric_tap_groups<kTapGroups>(h, a, b, y.data(), i);
  for (; i + 4 <= n; i += 4) x4::symmetric_tap_groups<1>(h, a, b, y.data(), i);
  return i;
}

AVX2 std::size_t symmetric_products_avx2(std::span<const Interval> a, std::span<const Interval> b,
                                         std::span<const double> h, std::span<Interval> p) noexcept {
  const std::size_t n = p.size();
  const __m256d max = _mm256_set1_pd(1.7976931348623157e308);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Ends av = load4(&a[i]);
    const Ends bv = load4(&b[i]);
    // Lanes in the order 0, 2, 1, 3, as the ends after load4.
    const __m256d hv = _mm256_permute4x64_pd(_mm256_loadu_pd(&h[i]), 0xD8);
    const __m256d h_finite = _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), hv), max, _CMP_LE_OQ);
    const Ends r = product_unchecked(av, bv, hv);
    const __m256d ok = _mm256_and_pd(_mm256_and_pd(h_finite, clean(r)), _mm256_and_pd(clean(av), clean(bv)));
    if (all(ok)) {
      store4(&p[i], r);
      continue;
    }
    for (std::size_t k = i; k < i + 4; ++k) p[k] = PackedEnclosure::symmetric_product(a[k], b[k], h[k]);
  }
  return i;
}

// The AVX-512F forms of the tap kernels: the same steps in the same order on
// eight intervals per group (lanes in the order 0, 4, 1, 5, 2, 6, 3, 7 after
// the unpack), with masks for the lane tests and selections. A lane's every
// value is the one the AVX2 lane computes, so the clean groups give the
// scalar bits for the reasons given there; a group that is not clean is
// redone from its unchanged entries by the scalar step. Slices end in groups
// of four through the AVX2 form.
namespace {

#define AVX512 __attribute__((target("avx512f")))

namespace x8 {
constexpr std::size_t kLanes = 8;
using Mask = __mmask8;

struct Ends {
  __m512d lo;
  __m512d hi;
};

AVX512 inline Ends load(const Interval* p) noexcept {
  const __m512d a = _mm512_loadu_pd(&p[0].lo);
  const __m512d b = _mm512_loadu_pd(&p[4].lo);
  return {_mm512_unpacklo_pd(a, b), _mm512_unpackhi_pd(a, b)};
}

AVX512 inline void store(Interval* p, Ends e) noexcept {
  _mm512_storeu_pd(&p[0].lo, _mm512_unpacklo_pd(e.lo, e.hi));
  _mm512_storeu_pd(&p[4].lo, _mm512_unpackhi_pd(e.lo, e.hi));
}

AVX512 inline Mask both(Mask a, Mask b) noexcept { return a & b; }
AVX512 inline bool all(Mask m) noexcept { return m == 0xFF; }
AVX512 inline __m512d splat(double x) noexcept { return _mm512_set1_pd(x); }

AVX512 inline Mask is_zero(Ends e) noexcept {
  const __m512d z = _mm512_setzero_pd();
  return _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(e.lo, z, _CMP_EQ_OQ), e.hi, z, _CMP_EQ_OQ);
}

// As the AVX2 clean: -max <= lo <= hi <= max.
AVX512 inline Mask clean(Ends e) noexcept {
  const __m512d max = _mm512_set1_pd(1.7976931348623157e308);
  const Mask lo_ok = _mm512_cmp_pd_mask(e.lo, _mm512_set1_pd(-1.7976931348623157e308), _CMP_GE_OQ);
  const Mask hi_ok = _mm512_mask_cmp_pd_mask(lo_ok, max, e.hi, _CMP_GE_OQ);
  return _mm512_mask_cmp_pd_mask(hi_ok, e.hi, e.lo, _CMP_GE_OQ);
}

// As the AVX2 step_bits.
AVX512 inline __m512d step_bits(__m512d v, Mask shrink, double at_zero) noexcept {
  const __m512i bits = _mm512_castpd_si512(v);
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i moved = _mm512_mask_sub_epi64(_mm512_add_epi64(bits, one), shrink, bits, one);
  const Mask zero = _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_EQ_OQ);
  return _mm512_mask_mov_pd(_mm512_castsi512_pd(moved), zero, _mm512_set1_pd(at_zero));
}

AVX512 inline Ends stepped(__m512d lo, __m512d hi) noexcept {
  const __m512d z = _mm512_setzero_pd();
  return {step_bits(lo, _mm512_cmp_pd_mask(lo, z, _CMP_GT_OQ), -4.9406564584124654e-324),
          step_bits(hi, _mm512_cmp_pd_mask(hi, z, _CMP_LT_OQ), 4.9406564584124654e-324)};
}

AVX512 inline Ends select(Mask mask, Ends if_set, Ends otherwise) noexcept {
  return {_mm512_mask_blend_pd(mask, otherwise.lo, if_set.lo), _mm512_mask_blend_pd(mask, otherwise.hi, if_set.hi)};
}

// acc where keep_acc, else p where acc is [0, 0], else acc + p.
AVX512 inline Ends sum_or_operand(Ends acc, Ends p, Mask keep_acc) noexcept {
  const Ends sum = stepped(_mm512_add_pd(acc.lo, p.lo), _mm512_add_pd(acc.hi, p.hi));
  return select(keep_acc, acc, select(is_zero(acc), p, sum));
}

// As the AVX2 enclose_unchecked and enclose_unchecked_nonnegative.
AVX512 inline Ends enclose_unchecked(Ends acc, __m512d slo, __m512d shi, Ends x) noexcept {
  const __m512d p1 = _mm512_mul_pd(slo, x.lo);
  const __m512d p2 = _mm512_mul_pd(slo, x.hi);
  const __m512d p3 = _mm512_mul_pd(x.lo, shi);
  const __m512d p4 = _mm512_mul_pd(x.hi, shi);
  const Ends p = stepped(_mm512_min_pd(_mm512_min_pd(p1, p2), _mm512_min_pd(p3, p4)),
                         _mm512_max_pd(_mm512_max_pd(p1, p2), _mm512_max_pd(p3, p4)));
  return sum_or_operand(acc, p, is_zero(x));
}

AVX512 inline Ends enclose_unchecked_nonnegative(Ends acc, __m512d slo, __m512d shi, Ends x) noexcept {
  const __m512d p1 = _mm512_mul_pd(slo, x.lo);
  const __m512d p2 = _mm512_mul_pd(slo, x.hi);
  const __m512d p3 = _mm512_mul_pd(x.lo, shi);
  const __m512d p4 = _mm512_mul_pd(x.hi, shi);
  const Ends p = stepped(_mm512_min_pd(p1, p3), _mm512_max_pd(p2, p4));
  return sum_or_operand(acc, p, is_zero(x));
}

// As the AVX2 product_unchecked, the NaN-carrying operand order included.
AVX512 inline Ends product_unchecked(Ends a, Ends b, __m512d h) noexcept {
  const Ends pair = stepped(_mm512_add_pd(a.lo, b.lo), _mm512_add_pd(a.hi, b.hi));
  const Ends u = select(is_zero(a), b, select(is_zero(b), a, pair));
  const __m512d q1 = _mm512_mul_pd(u.lo, h);
  const __m512d q2 = _mm512_mul_pd(u.hi, h);
  const Ends p = stepped(_mm512_min_pd(q2, q1), _mm512_max_pd(q1, q2));
  const Mask nonzero = static_cast<Mask>(~is_zero(u));
  return {_mm512_maskz_mov_pd(nonzero, p.lo), _mm512_maskz_mov_pd(nonzero, p.hi)};
}

AVX512 inline Ends accumulate_unchecked(Ends y, Ends p) noexcept { return sum_or_operand(y, p, is_zero(p)); }

#define TAP_GROUP_FN AVX512 inline
#include "dsp/enclosure/packed_tap_groups.inc"
#undef TAP_GROUP_FN
}  // namespace x8

}  // namespace

AVX512 std::size_t enclose_taps_avx512(std::span<const Interval> taps, const Interval* const* x,
                                       std::span<Interval> acc) noexcept {
  for (const Interval& s : taps)
    if (!finite_interval(s)) return 0;
  const std::size_t n = acc.size();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) x8::enclose_tap_groups<4>(taps, x, acc.data(), i);
  for (; i + 16 <= n; i += 16) x8::enclose_tap_groups<2>(taps, x, acc.data(), i);
  for (; i + 8 <= n; i += 8) x8::enclose_tap_groups<1>(taps, x, acc.data(), i);
  for (; i + 4 <= n; i += 4) x4::enclose_tap_groups<1>(taps, x, acc.data(), i);
  return i;
}

AVX512 std::size_t symmetric_taps_avx512(std::span<const double> h, const Interval* const* a, const Interval* const* b,
                                         std::span<Interval> y) noexcept {
  for (double c : h)
    if (!std::isfinite(c)) return 0;
  const std::size_t n = y.size();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) x8::symmetric_tap_groups<4>(h, a, b, y.data(), i);
  for (; i + 16 <= n; i += 16) x8::symmetric_tap_groups<2>(h, a, b, y.data(), i);
  for (; i + 8 <= n; i += 8) x8::symmetric_tap_groups<1>(h, a, b, y.data(), i);
  for (; i + 4 <= n; i += 4) x4::symmetric_tap_groups<1>(h, a, b, y.data(), i);
  return i;
}

AVX512 std::size_t symmetric_products_avx512(std::span<const Interval> a, std::span<const Interval> b,
                                             std::span<const double> h, std::span<Interval> p) noexcept {
  const std::size_t n = p.size();
  const __m512d max = _mm512_set1_pd(1.7976931348623157e308);
  // Lanes in the order of the ends after x8::load.
  const __m512i order = _mm512_set_epi64(7, 3, 6, 2, 5, 1, 4, 0);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const x8::Ends av = x8::load(&a[i]);
    const x8::Ends bv = x8::load(&b[i]);
    const __m512d hv = _mm512_permutexvar_pd(order, _mm512_loadu_pd(&h[i]));
    const x8::Mask h_finite = _mm512_cmp_pd_mask(_mm512_abs_pd(hv), max, _CMP_LE_OQ);
    const x8::Ends r = x8::product_unchecked(av, bv, hv);
    if (x8::all(h_finite & x8::clean(r) & x8::clean(av) & x8::clean(bv))) {
      x8::store(&p[i], r);
      continue;
    }
    for (std::size_t k = i; k < i + 8; ++k) p[k] = PackedEnclosure::symmetric_product(a[k], b[k], h[k]);
  }
  return i + symmetric_products_avx2(a.subspan(i), b.subspan(i), h.subspan(i), p.subspan(i));
}

}  // namespace corvina::dsp::packed_detail
