// AVX2 form of the moment tree's coefficient steps: the eight coefficients
// as lower ends and upper ends, four to a register, each interval step the
// scalar one lane by lane (the same products, the same outward steps, the
// same structural zeros). It runs only on values that are finite and
// proper and stay so; anything else it reports, and the caller takes the
// scalar steps from the same inputs, so both give the same bits.
#include <immintrin.h>

#include "dsp/lanes/intervals.hpp"
#include "dsp/periodic/moment_tree/tree.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvina::dsp::moment_tree_detail {
namespace {

#define TREE_AVX2 __attribute__((target("avx2")))

namespace il = interval_lanes;
using lanes::Mask;

struct Row {
  __m256d lo[2];
  __m256d hi[2];
};

TREE_AVX2 inline Row load(const Coefficients8& c) noexcept {
  Row r;
  for (int h = 0; h < 2; ++h) {
    const il::Intervals<4> v = il::load_in_order<4>(&c[4 * h]);
    r.lo[h] = v.lo, r.hi[h] = v.hi;
  }
  return r;
}

TREE_AVX2 inline void store(Coefficients8& c, const Row& r) noexcept {
  for (int h = 0; h < 2; ++h) il::store_in_order<4>(&c[4 * h], {r.lo[h], r.hi[h]});
}

TREE_AVX2 inline Mask<4> clean(__m256d lo, __m256d hi) noexcept { return il::clean<4>(il::Intervals<4>{lo, hi}); }

TREE_AVX2 inline __m256d zero_pair(__m256d lo, __m256d hi) noexcept {
  return (__m256d)il::is_zero<4>(il::Intervals<4>{lo, hi});
}

// series_interval_mul(s, x) for a common s: [0, 0] where s or x is [0, 0];
// registers from `rows` on hold only [0, 0] and are left so.
TREE_AVX2 inline void mul(__m256d slo, __m256d shi, bool s_zero, const Row& x, Row& out, Mask<4>& ok,
                          int rows = 2) noexcept {
  for (int h = rows; h < 2; ++h) out.lo[h] = out.hi[h] = _mm256_setzero_pd();
  for (int h = 0; h < rows; ++h) {
    const __m256d p1 = _mm256_mul_pd(slo, x.lo[h]);
    const __m256d p2 = _mm256_mul_pd(slo, x.hi[h]);
    const __m256d p3 = _mm256_mul_pd(shi, x.lo[h]);
    const __m256d p4 = _mm256_mul_pd(shi, x.hi[h]);
    const __m256d lo = il::down_finite<4>(_mm256_min_pd(_mm256_min_pd(p1, p2), _mm256_min_pd(p3, p4)));
    const __m256d hi = il::up_finite<4>(_mm256_max_pd(_mm256_max_pd(p1, p2), _mm256_max_pd(p3, p4)));
    ok &= clean(lo, hi);
    const __m256d keep = s_zero ? _mm256_castsi256_pd(_mm256_set1_epi64x(-1)) : zero_pair(x.lo[h], x.hi[h]);
    out.lo[h] = _mm256_andnot_pd(keep, lo);
    out.hi[h] = _mm256_andnot_pd(keep, hi);
  }
}

// series_interval_add(a, b): the other operand where one is [0, 0]; from
// register `rows` on a is all [0, 0], so b is taken whole.
TREE_AVX2 inline void add(const Row& a, const Row& b, Row& out, Mask<4>& ok, int rows = 2) noexcept {
  for (int h = rows; h < 2; ++h) out.lo[h] = b.lo[h], out.hi[h] = b.hi[h];
  for (int h = 0; h < rows; ++h) {
    const __m256d lo = il::down_finite<4>(_mm256_add_pd(a.lo[h], b.lo[h]));
    const __m256d hi = il::up_finite<4>(_mm256_add_pd(a.hi[h], b.hi[h]));
    ok &= clean(lo, hi);
    const __m256d a_zero = zero_pair(a.lo[h], a.hi[h]), b_zero = zero_pair(b.lo[h], b.hi[h]);
    out.lo[h] = _mm256_blendv_pd(_mm256_blendv_pd(lo, a.lo[h], b_zero), b.lo[h], a_zero);
    out.hi[h] = _mm256_blendv_pd(_mm256_blendv_pd(hi, a.hi[h], b_zero), b.hi[h], a_zero);
  }
}

bool proper_finite(Interval v) noexcept {
  const double max = 1.7976931348623157e308;
  return v.lo >= -max && v.hi <= max && v.lo <= v.hi;
}

}  // namespace

CORVINA_LANE_KERNEL_256 bool recurrence_avx2(const Coefficients8& c, Interval t, Interval v,
                                             Coefficients8& w) noexcept {
  if (!proper_finite(t) || !proper_finite(v)) return false;
  Mask<4> ok = lanes::broadcast_bits<4>(-1);
  const Row coefficients = load(c);
  for (int h = 0; h < 2; ++h) ok &= clean(coefficients.lo[h], coefficients.hi[h]);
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
  if (!lanes::all(ok)) return false;
  store(w, x);
  return true;
}

CORVINA_LANE_KERNEL_256 bool scale_avx2(const Coefficients8& q, Interval s, Coefficients8& out) noexcept {
  if (!proper_finite(s)) return false;
  Mask<4> ok = lanes::broadcast_bits<4>(-1);
  const Row x = load(q);
  for (int h = 0; h < 2; ++h) ok &= clean(x.lo[h], x.hi[h]);
  Row r;
  mul(_mm256_set1_pd(s.lo), _mm256_set1_pd(s.hi), s.is_zero(), x, r, ok);
  if (!lanes::all(ok)) return false;
  store(out, r);
  return true;
}

}  // namespace corvina::dsp::moment_tree_detail
