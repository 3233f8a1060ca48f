// AVX2 paths of the packed enclosures. Four intervals per group, held as two
// registers of lower ends and upper ends (lanes in the order 0, 2, 1, 3 after
// the unpack; every operation is lane-wise, so the order never matters).
// Every candidate end is checked before rounding; a group in which any lane
// meets a non-finite value or an improper candidate is redone from its
// unchanged inputs by the scalar step, so both paths give the same bits.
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

}  // namespace corvina::dsp::packed_detail
