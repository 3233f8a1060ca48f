// The four- and eight-lane windowed-sinc evaluators on AVX2: one lane per
// read in each binary64 register, so every lane runs the scalar evaluator's
// sequence of roundings (row mix, then the running sum over the 64 taps,
// separate multiplications and additions) and gives its bits exactly.
#include <immintrin.h>

#include "dsp/sample_sinc/kernel_table.hpp"

namespace corvina::dsp::sinc_avx2 {

namespace {

// Taps j..j+3 of four lanes, one register per tap, lanes in order.
__attribute__((target("avx2"))) inline void transpose4(const float* p0, const float* p1, const float* p2,
                                                       const float* p3, __m256d out[4]) {
  __m128 a = _mm_loadu_ps(p0), b = _mm_loadu_ps(p1), c = _mm_loadu_ps(p2), d = _mm_loadu_ps(p3);
  _MM_TRANSPOSE4_PS(a, b, c, d);
  out[0] = _mm256_cvtps_pd(a);
  out[1] = _mm256_cvtps_pd(b);
  out[2] = _mm256_cvtps_pd(c);
  out[3] = _mm256_cvtps_pd(d);
}

__attribute__((target("avx2"))) void four_lanes(const SincAddress* a, const float* const* w0, const float* const* w1,
                                                SincStereo* out) {
  const __m256d f = _mm256_set_pd(a[3].phase_fraction, a[2].phase_fraction, a[1].phase_fraction,
                                  a[0].phase_fraction);
  const __m256d g = _mm256_sub_pd(_mm256_set1_pd(1.0), f);
  __m256d sum0 = _mm256_setzero_pd(), sum1 = _mm256_setzero_pd();
  for (std::size_t j = 0; j < kSincTaps; j += 4) {
    __m256d lo[4], hi[4], x0[4], x1[4];
    transpose4(a[0].row + j, a[1].row + j, a[2].row + j, a[3].row + j, lo);
    transpose4(a[0].row + kSincTaps + j, a[1].row + kSincTaps + j, a[2].row + kSincTaps + j,
               a[3].row + kSincTaps + j, hi);
    transpose4(w0[0] + j, w0[1] + j, w0[2] + j, w0[3] + j, x0);
    transpose4(w1[0] + j, w1[1] + j, w1[2] + j, w1[3] + j, x1);
    for (int k = 0; k < 4; ++k) {
      const __m256d tap = _mm256_add_pd(_mm256_mul_pd(lo[k], g), _mm256_mul_pd(hi[k], f));
      sum0 = _mm256_add_pd(sum0, _mm256_mul_pd(tap, x0[k]));
      sum1 = _mm256_add_pd(sum1, _mm256_mul_pd(tap, x1[k]));
    }
  }
  alignas(32) double s0[4], s1[4];
  _mm256_store_pd(s0, sum0);
  _mm256_store_pd(s1, sum1);
  for (int i = 0; i < 4; ++i) out[i] = {static_cast<float>(s0[i]), static_cast<float>(s1[i])};
}

}  // namespace

void evaluate_x4(const void*, const SincAddress* a, const float* const* w0, const float* const* w1,
                 SincStereo* out) {
  four_lanes(a, w0, w1, out);
}

void evaluate_x8(const void*, const SincAddress* a, const float* const* w0, const float* const* w1,
                 SincStereo* out) {
  four_lanes(a, w0, w1, out);
  four_lanes(a + 4, w0 + 4, w1 + 4, out + 4);
}

}  // namespace corvina::dsp::sinc_avx2
