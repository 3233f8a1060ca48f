/*
 * Reduces each argument by a multiple of π/2, evaluates a sine or cosine polynomial picked by the
 * quadrant, and accepts the result only if both ends of its error interval round to the same
 * float. Arguments that fail a range test or the interval test are recomputed with std::sin, so
 * the scalar, four-lane and eight-lane routes give the same bits. The wide kernels take whole
 * groups and leave the tail to the scalar function. The widest usable route is found once during
 * static initialisation, and a request for a wider one is fatal before any of its instructions
 * run.
 */
#include "synth/modular/nodes/rounded_sine.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "sync/fatal.hpp"

namespace corvina::synth::rounded_sine {

namespace {

// The multiple is k = x · 2/π to the nearest integer: x = 3 gives 1.9099, so k = 2 and r = 3 − π =
// −0.1416.
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
// The factor 1.5 keeps the sum between 2^52 and 2^53 for negative k too, so its low bits are k in
// two's complement: k = −1 ends in binary 11, quadrant 3.
constexpr double kRound = 0x1.8p52;  // 1.5 · 2^52: adds and subtracts to the nearest integer
// π/2 in 33-bit pieces: k · piece is exact for |k| < 2^20.
constexpr double kP1 = 0x1.921fb544p+0, kP2 = 0x1.0b4611a6p-34, kP3 = 0x1.3198a2ep-69;
// At 65536 |k| is at most 41722, well inside the 2^20 that the exact products need. Below 2^-30
// the reduced argument has lost too much to cancellation; zero also fails that test, so std::sin
// settles its sign.
constexpr double kMaxArgument = 65536.0, kMinReduced = 0x1p-30, kMargin = 0x1p-44;
// sin r = r + r·r²·S(r²), cos r = 1 + r²·C(r²); Horner from the highest term.
constexpr double kSin[8] = {1.0 / 355687428096000.0, -1.0 / 1307674368000.0, 1.0 / 6227020800.0,
                            -1.0 / 39916800.0,        1.0 / 362880.0,         -1.0 / 5040.0,
                            1.0 / 120.0,              -1.0 / 6.0};
// Same length and order as the sine table, so a single Horner loop serves both by choosing the
// table per quadrant.
constexpr double kCos[8] = {1.0 / 20922789888000.0, -1.0 / 87178291200.0, 1.0 / 479001600.0, -1.0 / 3628800.0,
                            1.0 / 40320.0,          -1.0 / 720.0,         1.0 / 24.0,        -1.0 / 2.0};

// The reference result; every fallback has to end here for the routes to agree.
float library(double x) noexcept { return static_cast<float>(std::sin(x)); }

// Lane by lane what `of` does, the branches as blends and masks; lanes
// the bound does not settle are redone through the library.
__attribute__((target("avx2"), always_inline)) inline void lanes_256(const double* x, float* out) noexcept {
  const __m256d v = _mm256_loadu_pd(x);
  const __m256d big = _mm256_add_pd(_mm256_mul_pd(v, _mm256_set1_pd(kTwoOverPi)), _mm256_set1_pd(kRound));
  const __m256d k = _mm256_sub_pd(big, _mm256_set1_pd(kRound));
  __m256d r = _mm256_sub_pd(v, _mm256_mul_pd(k, _mm256_set1_pd(kP1)));
  r = _mm256_sub_pd(r, _mm256_mul_pd(k, _mm256_set1_pd(kP2)));
  r = _mm256_sub_pd(r, _mm256_mul_pd(k, _mm256_set1_pd(kP3)));
  // The raw bits of the sum, not a conversion: bit 0 selects cosine over sine, bit 1 the sign.
  const __m256i q = _mm256_castpd_si256(big);
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256d odd = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(q, one), one));
  const __m256d y2 = _mm256_mul_pd(r, r);
  // The leading term, r for sine and 1 for cosine, lets a + a·r²·h close both series.
  const __m256d a = _mm256_blendv_pd(r, _mm256_set1_pd(1.0), odd);
  __m256d h = _mm256_blendv_pd(_mm256_set1_pd(kSin[0]), _mm256_set1_pd(kCos[0]), odd);
#pragma GCC unroll 8
  for (std::size_t i = 1; i < 8; ++i)
    h = _mm256_add_pd(_mm256_mul_pd(h, y2), _mm256_blendv_pd(_mm256_set1_pd(kSin[i]), _mm256_set1_pd(kCos[i]), odd));
  __m256d s = _mm256_add_pd(a, _mm256_mul_pd(_mm256_mul_pd(a, y2), h));
  // Shifting bit 1 left by 62 puts it on the sign bit, so the xor negates quadrants 2 and 3 and
  // leaves the others alone.
  const __m256i sign = _mm256_slli_epi64(_mm256_and_si256(q, _mm256_set1_epi64x(2)), 62);
  s = _mm256_castsi256_pd(_mm256_xor_si256(_mm256_castpd_si256(s), sign));
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  const __m256d e = _mm256_mul_pd(_mm256_and_pd(s, magnitude), _mm256_set1_pd(kMargin));
  const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(s, e)), hi = _mm256_cvtpd_ps(_mm256_add_pd(s, e));
  // A lane is settled only if it passes all three tests. The ordered comparisons are false for
  // NaN, which sends NaN lanes to the library.
  const int settled =
      _mm256_movemask_pd(_mm256_cmp_pd(_mm256_and_pd(v, magnitude), _mm256_set1_pd(kMaxArgument), _CMP_LE_OQ)) &
      _mm256_movemask_pd(_mm256_cmp_pd(_mm256_and_pd(r, magnitude), _mm256_set1_pd(kMinReduced), _CMP_GE_OQ)) &
      _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi))));
  // All four lanes are stored first and the unsettled ones then overwritten. The fallback reads x
  // after this store, so x and out must not overlap.
  _mm_storeu_ps(out, _mm256_cvtpd_ps(s));
  if (settled != 0xf)
    for (int j = 0; j < 4; ++j)
      if (((settled >> j) & 1) == 0) out[j] = library(x[j]);
}

// Same steps as the four-lane kernel, with mask registers in place of blend vectors. Signs and
// magnitudes go through integer operations because the floating-point and/xor forms need
// AVX-512DQ, while the host check asks only for avx512f.
__attribute__((target("avx512f,avx2"), always_inline)) inline void lanes_512(const double* x, float* out) noexcept {
  const __m512d v = _mm512_loadu_pd(x);
  const __m512d big = _mm512_add_pd(_mm512_mul_pd(v, _mm512_set1_pd(kTwoOverPi)), _mm512_set1_pd(kRound));
  const __m512d k = _mm512_sub_pd(big, _mm512_set1_pd(kRound));
  __m512d r = _mm512_sub_pd(v, _mm512_mul_pd(k, _mm512_set1_pd(kP1)));
  r = _mm512_sub_pd(r, _mm512_mul_pd(k, _mm512_set1_pd(kP2)));
  r = _mm512_sub_pd(r, _mm512_mul_pd(k, _mm512_set1_pd(kP3)));
  const __m512i q = _mm512_castpd_si512(big);
  const __mmask8 odd = _mm512_test_epi64_mask(q, _mm512_set1_epi64(1));
  const __m512d y2 = _mm512_mul_pd(r, r);
  const __m512d a = _mm512_mask_blend_pd(odd, r, _mm512_set1_pd(1.0));
  __m512d h = _mm512_mask_blend_pd(odd, _mm512_set1_pd(kSin[0]), _mm512_set1_pd(kCos[0]));
#pragma GCC unroll 8
  for (std::size_t i = 1; i < 8; ++i)
    h = _mm512_add_pd(_mm512_mul_pd(h, y2),
                      _mm512_mask_blend_pd(odd, _mm512_set1_pd(kSin[i]), _mm512_set1_pd(kCos[i])));
  __m512d s = _mm512_add_pd(a, _mm512_mul_pd(_mm512_mul_pd(a, y2), h));
  const __mmask8 negative = _mm512_test_epi64_mask(q, _mm512_set1_epi64(2));
  const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL));
  s = _mm512_castsi512_pd(_mm512_mask_xor_epi64(_mm512_castpd_si512(s), negative, _mm512_castpd_si512(s), sign));
  const __m512i magnitude = _mm512_set1_epi64(0x7fffffffffffffffLL);
  const __m512d size = _mm512_castsi512_pd(_mm512_and_epi64(_mm512_castpd_si512(s), magnitude));
  const __m512d e = _mm512_mul_pd(size, _mm512_set1_pd(kMargin));
  const __m256 lo = _mm512_cvtpd_ps(_mm512_sub_pd(s, e)), hi = _mm512_cvtpd_ps(_mm512_add_pd(s, e));
  const __m512d ax = _mm512_castsi512_pd(_mm512_and_epi64(_mm512_castpd_si512(v), magnitude));
  const __m512d ar = _mm512_castsi512_pd(_mm512_and_epi64(_mm512_castpd_si512(r), magnitude));
  const unsigned settled =
      static_cast<unsigned>(_mm512_cmp_pd_mask(ax, _mm512_set1_pd(kMaxArgument), _CMP_LE_OQ)) &
      static_cast<unsigned>(_mm512_cmp_pd_mask(ar, _mm512_set1_pd(kMinReduced), _CMP_GE_OQ)) &
      static_cast<unsigned>(
          _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_castps_si256(lo), _mm256_castps_si256(hi)))));
  _mm256_storeu_ps(out, _mm512_cvtpd_ps(s));
  if (settled != 0xffu)
    for (int j = 0; j < 8; ++j)
      if (((settled >> j) & 1u) == 0) out[j] = library(x[j]);
}

// The last one to three values go through the scalar function, so nothing past n is read or
// written.
__attribute__((target("avx2"))) void fill_256(const double* x, float* out, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) lanes_256(x + i, out + i);
  for (; i < n; ++i) out[i] = of(x[i]);
}

__attribute__((target("avx512f,avx2"))) void fill_512(const double* x, float* out, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) lanes_512(x + i, out + i);
  for (; i < n; ++i) out[i] = of(x[i]);
}

// Tests the widest set first. The explicit init call makes the CPU queries valid even while static
// initialisers are still running.
SimdLevel choose() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return SimdLevel::Wide512;
  if (__builtin_cpu_supports("avx2")) return SimdLevel::Wide256;
  return SimdLevel::Scalar;
}

const SimdLevel kHost = choose();

}  // namespace

// For x = 2, k = 1 and r = 0.4292; k is odd, so cos r = 0.9093 is the answer with no sign change.
// The first test is written negated so that NaN also takes the library route.
float of(double x) noexcept {
  if (!(std::fabs(x) <= kMaxArgument)) return library(x);
  const double big = x * kTwoOverPi + kRound;
  const double k = big - kRound;
  // Largest piece first: that difference is exact, and the smaller pieces then restore the low
  // bits of π/2.
  const double r = ((x - k * kP1) - k * kP2) - k * kP3;
  if (!(std::fabs(r) >= kMinReduced)) return library(x);
  // The low bits of `big` hold k: its quadrant.
  const auto q = std::bit_cast<std::uint64_t>(big);
  const bool odd = (q & 1) != 0;
  const double* c = odd ? kCos : kSin;
  const double a = odd ? 1.0 : r;
  const double y2 = r * r;
  double h = c[0];
  for (std::size_t i = 1; i < 8; ++i) h = h * y2 + c[i];
  double s = a + a * y2 * h;
  if ((q & 2) != 0) s = -s;
  const double e = std::fabs(s) * kMargin;
  // Results between 0.5 and 1 have floats 2^-24 apart and an interval at most 2^-43 wide, so for
  // evenly spread values at most about one in 2^19 straddles a rounding boundary.
  if (static_cast<float>(s - e) != static_cast<float>(s + e)) return library(x);
  return static_cast<float>(s);
}

// Relies on the enumerators growing with the vector width.
bool path_supported(SimdLevel path) noexcept { return static_cast<std::uint8_t>(path) <= static_cast<std::uint8_t>(kHost); }

SimdLevel host_path() noexcept { return kHost; }

void fill(SimdLevel path, const double* x, float* out, std::size_t n) noexcept {
  sync::ensure(path_supported(path), "rounded sine path the host runs");
  switch (path) {
    case SimdLevel::Wide512: return fill_512(x, out, n);
    case SimdLevel::Wide256: return fill_256(x, out, n);
    case SimdLevel::Scalar: break;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = of(x[i]);
}

}  // namespace corvina::synth::rounded_sine
