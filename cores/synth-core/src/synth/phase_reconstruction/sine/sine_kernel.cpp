#include "synth/phase_reconstruction/sine/sine_kernel.hpp"

// GCC 12's AVX-512 headers self-initialise their undefined operands, which
// -Wuninitialized and, once many vectors are inlined into one function,
// -Wmaybe-uninitialized report at every use; the lanes are all written.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace corvina::synth::sine_kernel {

double evaluate_one(const ReconstructionKernels& table, double x) noexcept {
  if (!std::isfinite(x)) return 0.0;
  const double f = x - std::floor(x);
  double t = f * 1024.0;
  // f is 1.0 when a tiny negative x rounds up.
  if (!(t >= 0.0 && t < 1024.0)) t = 0.0;
  const int i = static_cast<int>(t);
  const double u = t - static_cast<double>(i);
  const SineCubic& c = table.sine_table[static_cast<std::size_t>(i)];
  return c.c0 + u * (c.c1 + u * (c.c2 + u * c.c3));
}

namespace {

void evaluate_scalar(const ReconstructionKernels& table, const Block32& phases, Block32& out) noexcept {
  for (std::size_t k = 0; k < kSubSamples; ++k) out[k] = evaluate_one(table, phases[k]);
}

// Four phases per vector.
__attribute__((target("avx"), always_inline)) inline __m256d sine_256(const double* base, __m256d x) noexcept {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d scale = _mm256_set1_pd(1024.0);
  // A non-finite x needs no replacing by 0 first: its f is NaN, so the
  // range test below sets t to 0 as it would for x = 0 (entry 0, u = 0,
  // c0 = +0), the same bits one step shorter.
  const __m256d f = _mm256_sub_pd(x, _mm256_floor_pd(x));
  __m256d t = _mm256_mul_pd(f, scale);
  const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(t, zero, _CMP_GE_OQ), _mm256_cmp_pd(t, scale, _CMP_LT_OQ));
  // The mask is all ones or all zeros, so an and selects t or +0 (a blend
  // with zero would be lowered lane by lane with branches without AVX2).
  t = _mm256_and_pd(t, inside);
  const __m128i index = _mm256_cvttpd_epi32(t);
  const __m256d u = _mm256_sub_pd(t, _mm256_cvtepi32_pd(index));
  // Offsets in doubles (index x 4, at most 4092), scaled in the vector and
  // read unsigned so that no lane needs a shift or a sign extension.
  alignas(16) std::uint32_t lane[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lane), _mm_slli_epi32(index, 2));
  // Each lane's four coefficients, then a 4 x 4 transpose.
  const __m256d r0 = _mm256_loadu_pd(base + lane[0]);
  const __m256d r1 = _mm256_loadu_pd(base + lane[1]);
  const __m256d r2 = _mm256_loadu_pd(base + lane[2]);
  const __m256d r3 = _mm256_loadu_pd(base + lane[3]);
  const __m256d a = _mm256_unpacklo_pd(r0, r1);  // c0 c0 c2 c2
  const __m256d b = _mm256_unpackhi_pd(r0, r1);  // c1 c1 c3 c3
  const __m256d c = _mm256_unpacklo_pd(r2, r3);
  const __m256d d = _mm256_unpackhi_pd(r2, r3);
  const __m256d c0 = _mm256_permute2f128_pd(a, c, 0x20);
  const __m256d c2 = _mm256_permute2f128_pd(a, c, 0x31);
  const __m256d c1 = _mm256_permute2f128_pd(b, d, 0x20);
  const __m256d c3 = _mm256_permute2f128_pd(b, d, 0x31);
  __m256d y = _mm256_add_pd(c2, _mm256_mul_pd(u, c3));
  y = _mm256_add_pd(c1, _mm256_mul_pd(u, y));
  return _mm256_add_pd(c0, _mm256_mul_pd(u, y));
}

__attribute__((target("avx"))) void evaluate_256(const ReconstructionKernels& table, const Block32& phases,
                                                 Block32& out) noexcept {
  for (std::size_t k = 0; k < kSubSamples; k += 4)
    _mm256_storeu_pd(&out[k], sine_256(&table.sine_table[0].c0, _mm256_loadu_pd(&phases[k])));
}

// The FM sample's phases, sines and products in one pass, each vector
// stored once in the width the next kernel loads.
__attribute__((target("avx"))) void evaluate_channels_256(const ReconstructionKernels& table,
                                                          const SubSampleChannels& channels, Block32& out) noexcept {
  const __m256d turn = _mm256_set1_pd(kTurnRadians);
  for (std::size_t k = 0; k < kSubSamples; k += 4) {
    const __m256d x = _mm256_add_pd(_mm256_div_pd(_mm256_loadu_pd(&channels.phase_modulation[k]), turn),
                                    _mm256_loadu_pd(&channels.phase[k]));
    _mm256_storeu_pd(&out[k],
                     _mm256_mul_pd(_mm256_loadu_pd(&channels.amplitude[k]), sine_256(&table.sine_table[0].c0, x)));
  }
}

// The coefficients at offsets a and b (in doubles), a's in the low half.
__attribute__((target("avx2,avx512f"), always_inline)) inline __m512d rows_512(const double* base, std::uint32_t a,
                                                                               std::uint32_t b) noexcept {
  return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(base + a)), _mm256_loadu_pd(base + b), 1);
}

// The steps of eight phases per vector, in three parts so that the FM form
// can take each over many vectors together.
// The position in the table, t = 1024 (x - floor(x)), +0 where that is not
// below 1024. Non-finite x: as in the 256-bit form.
__attribute__((target("avx2,avx512f"), always_inline)) inline __m512d table_position_512(__m512d x) noexcept {
  const __m512d scale = _mm512_set1_pd(1024.0), one = _mm512_set1_pd(1.0);
  const __m512d f = _mm512_sub_pd(x, _mm512_roundscale_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
  // x minus its floor is never below +0, so only the top and NaN need the
  // range test, and f < 1 exactly when f x 1024 < 1024: the test runs
  // beside the multiply instead of after it.
  return _mm512_maskz_mul_pd(_mm512_cmp_pd_mask(f, one, _CMP_LT_OQ), f, scale);
}

// The lanes' row offsets (in doubles) into `lane`; returns u = t - trunc(t).
__attribute__((target("avx2,avx512f"), always_inline)) inline __m512d row_offsets_512(__m512d t,
                                                                                      std::uint32_t* lane) noexcept {
  const __m256i index = _mm512_cvttpd_epi32(t);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane), _mm256_slli_epi32(index, 2));
  // t is in [0, 1024), so its truncation is exact either way; rounding in
  // the vector is one op shorter than converting the index back.
  return _mm512_sub_pd(t, _mm512_roundscale_pd(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
}

// Each lane's four coefficients by one plain load, then an 8 x 4
// transpose: cheaper than four gathers on processors whose gathers are
// split into single loads.
__attribute__((target("avx2,avx512f"), always_inline)) inline void coefficients_512(const double* base,
                                                                                    const std::uint32_t* lane,
                                                                                    __m512d (&c)[4]) noexcept {
  const __m512d r01 = rows_512(base, lane[0], lane[1]), r23 = rows_512(base, lane[2], lane[3]);
  const __m512d r45 = rows_512(base, lane[4], lane[5]), r67 = rows_512(base, lane[6], lane[7]);
  // Lanes 0..3 coefficient c of rows 0..3, lanes 4..7 coefficient c + 1.
  const __m512i low = _mm512_set_epi64(13, 9, 5, 1, 12, 8, 4, 0);
  const __m512i high = _mm512_set_epi64(15, 11, 7, 3, 14, 10, 6, 2);
  const __m512d a01 = _mm512_permutex2var_pd(r01, low, r23), a23 = _mm512_permutex2var_pd(r01, high, r23);
  const __m512d b01 = _mm512_permutex2var_pd(r45, low, r67), b23 = _mm512_permutex2var_pd(r45, high, r67);
  c[0] = _mm512_shuffle_f64x2(a01, b01, 0x44);
  c[1] = _mm512_shuffle_f64x2(a01, b01, 0xee);
  c[2] = _mm512_shuffle_f64x2(a23, b23, 0x44);
  c[3] = _mm512_shuffle_f64x2(a23, b23, 0xee);
}

// Eight phases per vector.
__attribute__((target("avx2,avx512f"), always_inline)) inline __m512d sine_512(const double* base,
                                                                               __m512d x) noexcept {
  alignas(32) std::uint32_t lane[8];
  const __m512d u = row_offsets_512(table_position_512(x), lane);
  __m512d c[4];
  coefficients_512(base, lane, c);
  __m512d y = _mm512_add_pd(c[2], _mm512_mul_pd(u, c[3]));
  y = _mm512_add_pd(c[1], _mm512_mul_pd(u, y));
  return _mm512_add_pd(c[0], _mm512_mul_pd(u, y));
}

__attribute__((target("avx2,avx512f"))) void evaluate_512(const ReconstructionKernels& table, const Block32& phases,
                                                          Block32& out) noexcept {
  for (std::size_t k = 0; k < kSubSamples; k += 8)
    _mm512_storeu_pd(&out[k], sine_512(&table.sine_table[0].c0, _mm512_loadu_pd(&phases[k])));
}

// The FM sub-samples of `count` blocks, 4 vectors each, one step at a time
// over all of them: a vector's steps depend on each other all the way, and
// taken one vector after another they fill the scheduler with ops that
// wait, leaving too little independent work in flight to hide the latency.
template <std::size_t count>
__attribute__((target("avx2,avx512f"), always_inline)) inline void channels_512(
    const ReconstructionKernels& table, const SubSampleChannels* const* channels, Block32* const* out) noexcept {
  constexpr std::size_t kVectors = 4 * count;
  const double* const base = &table.sine_table[0].c0;
  const __m512d turn = _mm512_set1_pd(kTurnRadians);
  __m512d t[kVectors], u[kVectors];
  // The steps of sine_512, each over all the vectors.
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kVectors; ++j) {
    const SubSampleChannels& c = *channels[j / 4];
    const std::size_t k = 8 * (j % 4);
    t[j] = table_position_512(
        _mm512_add_pd(_mm512_div_pd(_mm512_loadu_pd(&c.phase_modulation[k]), turn), _mm512_loadu_pd(&c.phase[k])));
  }
  alignas(32) std::uint32_t lane[kVectors][8];
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kVectors; ++j) u[j] = row_offsets_512(t[j], lane[j]);
  __m512d c[kVectors][4];
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kVectors; ++j) coefficients_512(base, lane[j], c[j]);
  __m512d y[kVectors];
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kVectors; ++j) y[j] = _mm512_add_pd(c[j][2], _mm512_mul_pd(u[j], c[j][3]));
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kVectors; ++j) y[j] = _mm512_add_pd(c[j][1], _mm512_mul_pd(u[j], y[j]));
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kVectors; ++j) y[j] = _mm512_add_pd(c[j][0], _mm512_mul_pd(u[j], y[j]));
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kVectors; ++j) {
    const std::size_t k = 8 * (j % 4);
    _mm512_storeu_pd(&(*out[j / 4])[k], _mm512_mul_pd(_mm512_loadu_pd(&channels[j / 4]->amplitude[k]), y[j]));
  }
}

__attribute__((target("avx2,avx512f"))) void evaluate_channels_512(const ReconstructionKernels& table,
                                                                   const SubSampleChannels& channels,
                                                                   Block32& out) noexcept {
  const SubSampleChannels* const in[1] = {&channels};
  Block32* const to[1] = {&out};
  channels_512<1>(table, in, to);
}

// Two blocks at a time: twice the independent work in flight.
__attribute__((target("avx2,avx512f"))) void evaluate_channels_span_512(const ReconstructionKernels& table,
                                                                        const SubSampleChannels* channels,
                                                                        std::size_t n, Block32* out) noexcept {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const SubSampleChannels* const in[2] = {channels + i, channels + i + 1};
    Block32* const to[2] = {out + i, out + i + 1};
    channels_512<2>(table, in, to);
  }
  if (i < n) evaluate_channels_512(table, channels[i], out[i]);
}

void evaluate_channels_scalar(const ReconstructionKernels& table, const SubSampleChannels& channels,
                              Block32& out) noexcept {
  for (std::size_t k = 0; k < kSubSamples; ++k)
    out[k] = channels.amplitude[k] *
             evaluate_one(table, channels.phase_modulation[k] / kTurnRadians + channels.phase[k]);
}

}  // namespace

void evaluate32(const ReconstructionKernels& table, const Block32& phases, Block32& out) noexcept {
  switch (table.sine_path) {
    case SimdLevel::Wide512:
      evaluate_512(table, phases, out);
      return;
    case SimdLevel::Wide256:
      evaluate_256(table, phases, out);
      return;
    default:
      evaluate_scalar(table, phases, out);
  }
}

void evaluate_channels(const ReconstructionKernels& table, const SubSampleChannels& channels, Block32& out) noexcept {
  switch (table.sine_path) {
    case SimdLevel::Wide512:
      evaluate_channels_512(table, channels, out);
      return;
    case SimdLevel::Wide256:
      evaluate_channels_256(table, channels, out);
      return;
    default:
      evaluate_channels_scalar(table, channels, out);
  }
}

void evaluate_channels_span(const ReconstructionKernels& table, const SubSampleChannels* channels, std::size_t n,
                            Block32* out) noexcept {
  if (table.sine_path == SimdLevel::Wide512) return evaluate_channels_span_512(table, channels, n, out);
  for (std::size_t i = 0; i < n; ++i) evaluate_channels(table, channels[i], out[i]);
}

}  // namespace corvina::synth::sine_kernel
