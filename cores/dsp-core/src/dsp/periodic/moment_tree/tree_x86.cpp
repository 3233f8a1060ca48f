// AVX2 form of the moment tree's coefficient steps: the eight coefficients
// as lower ends and upper ends, four to a register, each interval step the
// scalar one lane by lane (the same products, the same outward steps, the
// same structural zeros). It runs only on values that are finite and
// proper and stay so; anything else it reports, and the caller takes the
// scalar steps from the same inputs, so both give the same bits.
#include <immintrin.h>

#include "dsp/periodic/moment_tree/tree.hpp"

namespace corvina::dsp::moment_tree_detail {
namespace {

#define TREE_AVX2 __attribute__((target("avx2")))

struct Row {
  __m256d lo[2];
  __m256d hi[2];
};

TREE_AVX2 inline Row load(const Coefficients8& c) noexcept {
  Row r;
  for (int h = 0; h < 2; ++h) {
    const __m256d a = _mm256_loadu_pd(&c[4 * h].lo);      // 0 lo, 0 hi, 1 lo, 1 hi
    const __m256d b = _mm256_loadu_pd(&c[4 * h + 2].lo);  // 2 lo, 2 hi, 3 lo, 3 hi
    // unpack gives lanes 0, 2, 1, 3; the permute puts them back in order.
    r.lo[h] = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8);
    r.hi[h] = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8);
  }
  return r;
}

TREE_AVX2 inline void store(Coefficients8& c, const Row& r) noexcept {
  for (int h = 0; h < 2; ++h) {
    const __m256d lo = _mm256_permute4x64_pd(r.lo[h], 0xD8);  // 0, 2, 1, 3
    const __m256d hi = _mm256_permute4x64_pd(r.hi[h], 0xD8);
    _mm256_storeu_pd(&c[4 * h].lo, _mm256_unpacklo_pd(lo, hi));
    _mm256_storeu_pd(&c[4 * h + 2].lo, _mm256_unpackhi_pd(lo, hi));
  }
}

TREE_AVX2 inline __m256d finite(__m256d v) noexcept {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
  return _mm256_cmp_pd(magnitude, _mm256_set1_pd(1.7976931348623157e308), _CMP_LE_OQ);
}

// Finite with lo <= hi.
TREE_AVX2 inline __m256d clean(__m256d lo, __m256d hi) noexcept {
  return _mm256_and_pd(_mm256_and_pd(finite(lo), finite(hi)), _mm256_cmp_pd(lo, hi, _CMP_LE_OQ));
}

TREE_AVX2 inline __m256d zero_pair(__m256d lo, __m256d hi) noexcept {
  const __m256d z = _mm256_setzero_pd();
  return _mm256_and_pd(_mm256_cmp_pd(lo, z, _CMP_EQ_OQ), _mm256_cmp_pd(hi, z, _CMP_EQ_OQ));
}

// next_down and next_up of finite values on their bit patterns; a zero of
// either sign becomes the smallest number of the outward sign.
TREE_AVX2 inline __m256d step(__m256d v, __m256d shrink, double at_zero) noexcept {
  const __m256i bits = _mm256_castpd_si256(v);
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i stepped =
      _mm256_blendv_epi8(_mm256_add_epi64(bits, one), _mm256_sub_epi64(bits, one), _mm256_castpd_si256(shrink));
  const __m256d zero = _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_EQ_OQ);
  return _mm256_blendv_pd(_mm256_castsi256_pd(stepped), _mm256_set1_pd(at_zero), zero);
}

TREE_AVX2 inline __m256d down(__m256d v) noexcept {
  return step(v, _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GT_OQ), -4.9406564584124654e-324);
}

TREE_AVX2 inline __m256d up(__m256d v) noexcept {
  return step(v, _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_LT_OQ), 4.9406564584124654e-324);
}

// series_interval_mul(s, x) for a common s: [0, 0] where s or x is [0, 0];
// registers from `rows` on hold only [0, 0] and are left so.
TREE_AVX2 inline void mul(__m256d slo, __m256d shi, bool s_zero, const Row& x, Row& out, __m256d& ok,
                          int rows = 2) noexcept {
  for (int h = rows; h < 2; ++h) out.lo[h] = out.hi[h] = _mm256_setzero_pd();
  for (int h = 0; h < rows; ++h) {
    const __m256d p1 = _mm256_mul_pd(slo, x.lo[h]);
    const __m256d p2 = _mm256_mul_pd(slo, x.hi[h]);
    const __m256d p3 = _mm256_mul_pd(shi, x.lo[h]);
    const __m256d p4 = _mm256_mul_pd(shi, x.hi[h]);
    const __m256d lo = down(_mm256_min_pd(_mm256_min_pd(p1, p2), _mm256_min_pd(p3, p4)));
    const __m256d hi = up(_mm256_max_pd(_mm256_max_pd(p1, p2), _mm256_max_pd(p3, p4)));
    ok = _mm256_and_pd(ok, clean(lo, hi));
    const __m256d keep = s_zero ? _mm256_castsi256_pd(_mm256_set1_epi64x(-1)) : zero_pair(x.lo[h], x.hi[h]);
    out.lo[h] = _mm256_andnot_pd(keep, lo);
    out.hi[h] = _mm256_andnot_pd(keep, hi);
  }
}

// series_interval_add(a, b): the other operand where one is [0, 0]; from
// register `rows` on a is all [0, 0], so b is taken whole.
TREE_AVX2 inline void add(const Row& a, const Row& b, Row& out, __m256d& ok, int rows = 2) noexcept {
  for (int h = rows; h < 2; ++h) out.lo[h] = b.lo[h], out.hi[h] = b.hi[h];
  for (int h = 0; h < rows; ++h) {
    const __m256d lo = down(_mm256_add_pd(a.lo[h], b.lo[h]));
    const __m256d hi = up(_mm256_add_pd(a.hi[h], b.hi[h]));
    ok = _mm256_and_pd(ok, clean(lo, hi));
    const __m256d a_zero = zero_pair(a.lo[h], a.hi[h]), b_zero = zero_pair(b.lo[h], b.hi[h]);
    out.lo[h] = _mm256_blendv_pd(_mm256_blendv_pd(lo, a.lo[h], b_zero), b.lo[h], a_zero);
    out.hi[h] = _mm256_blendv_pd(_mm256_blendv_pd(hi, a.hi[h], b_zero), b.hi[h], a_zero);
  }
}

TREE_AVX2 inline bool all(__m256d mask) noexcept { return _mm256_movemask_pd(mask) == 0xF; }

bool proper_finite(Interval v) noexcept {
  const double max = 1.7976931348623157e308;
  return v.lo >= -max && v.hi <= max && v.lo <= v.hi;
}

}  // namespace

TREE_AVX2 bool recurrence_avx2(const Coefficients8& c, Interval t, Interval v, Coefficients8& w) noexcept {
  if (!proper_finite(t) || !proper_finite(v)) return false;
  __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const Row coefficients = load(c);
  for (int h = 0; h < 2; ++h) ok = _mm256_and_pd(ok, clean(coefficients.lo[h], coefficients.hi[h]));
  const __m256d tlo = _mm256_set1_pd(t.lo), thi = _mm256_set1_pd(t.hi);
  const __m256d vlo = _mm256_set1_pd(v.lo), vhi = _mm256_set1_pd(v.hi);
  const bool t_zero = t.is_zero(), v_zero = v.is_zero();
  // W = [c7, 0, .., 0]; each step W[j] = v·W[j] + t·W[j - 1] for j >= 1 and
  // W[0] = c[k] + v·W[0]: entries above the degree reached stay [0, 0].
  Row x;
  x.lo[0] = _mm256_setr_pd(c[7].lo, 0.0, 0.0, 0.0);
  x.hi[0] = _mm256_setr_pd(c[7].hi, 0.0, 0.0, 0.0);
  x.lo[1] = x.hi[1] = _mm256_setzero_pd();
  for (int k = 6; k >= 0; --k) {
    // Before step k, W has entries 0 .. 6 - k: the upper four are [0, 0]
    // until k = 2.
    const int rows = k >= 3 ? 1 : 2;
    Row vw, tw, shifted, next;
    mul(vlo, vhi, v_zero, x, vw, ok, rows);
    mul(tlo, thi, t_zero, x, tw, ok, rows);
    // t·W moved up one entry, c[k] into entry 0.
    const __m256d lo0 = _mm256_permute4x64_pd(tw.lo[0], 0x93), hi0 = _mm256_permute4x64_pd(tw.hi[0], 0x93);
    const __m256d lo1 = _mm256_permute4x64_pd(tw.lo[1], 0x93), hi1 = _mm256_permute4x64_pd(tw.hi[1], 0x93);
    shifted.lo[0] = _mm256_blend_pd(lo0, _mm256_set1_pd(c[static_cast<std::size_t>(k)].lo), 0x1);
    shifted.hi[0] = _mm256_blend_pd(hi0, _mm256_set1_pd(c[static_cast<std::size_t>(k)].hi), 0x1);
    shifted.lo[1] = _mm256_blend_pd(lo1, lo0, 0x1);
    shifted.hi[1] = _mm256_blend_pd(hi1, hi0, 0x1);
    add(vw, shifted, next, ok, rows);
    x = next;
  }
  if (!all(ok)) return false;
  store(w, x);
  return true;
}

TREE_AVX2 bool scale_avx2(const Coefficients8& q, Interval s, Coefficients8& out) noexcept {
  if (!proper_finite(s)) return false;
  __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const Row x = load(q);
  for (int h = 0; h < 2; ++h) ok = _mm256_and_pd(ok, clean(x.lo[h], x.hi[h]));
  Row r;
  mul(_mm256_set1_pd(s.lo), _mm256_set1_pd(s.hi), s.is_zero(), x, r, ok);
  if (!all(ok)) return false;
  store(out, r);
  return true;
}

}  // namespace corvina::dsp::moment_tree_detail
