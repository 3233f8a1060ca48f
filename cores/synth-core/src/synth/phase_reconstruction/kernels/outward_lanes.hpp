#pragma once
// Interval ends four to a register with the lower ends held negated, for the
// sums of the prefilter and the certified decimator: every outward step is
// then one next_up, and -(a + b) = (-a) + (-b) and -(c·x) = c·(-x) exactly,
// so each end has the bits the scalar interval step gives. Only for values
// that are finite (the callers check, and hand anything else to the
// general kernels). AVX2 targets; include only from code that runs where
// the processor has AVX2.
#include <immintrin.h>

#include "dsp/interval/interval.hpp"

namespace corvina::synth::outward_lanes {

#define OUTWARD_AVX2 __attribute__((target("avx2")))

// next_up of finite values on the bit patterns: -0 is made +0 first, so
// either zero steps to +2^-1074, and a magnitude grows for positive values
// and shrinks for negative ones.
OUTWARD_AVX2 inline __m256d next_up(__m256d v) noexcept {
  const __m256i u = _mm256_castpd_si256(_mm256_add_pd(v, _mm256_setzero_pd()));
  const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), u);
  return _mm256_castsi256_pd(_mm256_add_epi64(u, _mm256_or_si256(negative, _mm256_set1_epi64x(1))));
}

// All-ones lanes where |v| is finite.
OUTWARD_AVX2 inline __m256d finite(__m256d v) noexcept {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
  return _mm256_cmp_pd(magnitude, _mm256_set1_pd(1.7976931348623157e308), _CMP_LE_OQ);
}

OUTWARD_AVX2 inline bool all(__m256d mask) noexcept { return _mm256_movemask_pd(mask) == 0xF; }

// Four intervals: lanes of -lo and of hi.
struct Ends {
  __m256d neg_lo;
  __m256d hi;
};

OUTWARD_AVX2 inline Ends load(const dsp::Interval* p) noexcept {
  const __m256d a = _mm256_loadu_pd(&p[0].lo);  // 0 lo, 0 hi, 1 lo, 1 hi
  const __m256d b = _mm256_loadu_pd(&p[2].lo);
  // The unpack orders the lanes 0, 2, 1, 3; the permute puts them back.
  const __m256d lo = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8);
  const __m256d hi = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8);
  return {_mm256_xor_pd(lo, _mm256_set1_pd(-0.0)), hi};
}

OUTWARD_AVX2 inline void store(dsp::Interval* p, Ends e) noexcept {
  const __m256d lo = _mm256_permute4x64_pd(_mm256_xor_pd(e.neg_lo, _mm256_set1_pd(-0.0)), 0xD8);
  const __m256d hi = _mm256_permute4x64_pd(e.hi, 0xD8);
  _mm256_storeu_pd(&p[0].lo, _mm256_unpacklo_pd(lo, hi));
  _mm256_storeu_pd(&p[2].lo, _mm256_unpackhi_pd(lo, hi));
}

// Interval::add of finite proper operands (no [0, 0] among them).
OUTWARD_AVX2 inline Ends add(Ends a, Ends b) noexcept {
  return {next_up(_mm256_add_pd(a.neg_lo, b.neg_lo)), next_up(_mm256_add_pd(a.hi, b.hi))};
}

// Interval::mul of a tap [clo, chi] with 0 <= clo <= chi by finite proper
// operands: the least product is clo·lo or chi·lo and the greatest clo·hi
// or chi·hi, so two comparisons find what four do.
OUTWARD_AVX2 inline Ends mul_nonnegative(__m256d clo, __m256d chi, Ends x) noexcept {
  return {next_up(_mm256_max_pd(_mm256_mul_pd(clo, x.neg_lo), _mm256_mul_pd(chi, x.neg_lo))),
          next_up(_mm256_max_pd(_mm256_mul_pd(clo, x.hi), _mm256_mul_pd(chi, x.hi)))};
}

// Lanes where lo <= hi (-lo >= -hi) with both finite.
OUTWARD_AVX2 inline __m256d clean(Ends e) noexcept {
  const __m256d ordered = _mm256_cmp_pd(_mm256_xor_pd(e.neg_lo, _mm256_set1_pd(-0.0)), e.hi, _CMP_LE_OQ);
  return _mm256_and_pd(ordered, _mm256_and_pd(finite(e.neg_lo), finite(e.hi)));
}

// Lanes where both ends are zero.
OUTWARD_AVX2 inline __m256d zero(Ends e) noexcept {
  const __m256d z = _mm256_setzero_pd();
  return _mm256_and_pd(_mm256_cmp_pd(e.neg_lo, z, _CMP_EQ_OQ), _mm256_cmp_pd(e.hi, z, _CMP_EQ_OQ));
}

}  // namespace corvina::synth::outward_lanes
