#include "synth/phase_reconstruction/decimator/point_decimator.hpp"

#include "synth/phase_reconstruction/decimator/ring_vectors.hpp"

// GCC 12's AVX-512 headers self-initialise their undefined operands, which
// -Wuninitialized reports at every inlined use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>
#include <utility>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {

double finite_or_zero(double x) noexcept { return std::isfinite(x) ? x : 0.0; }

// One output from its window (w[q + j] and w[31 + q - j] pair) and centre.
double halfband_output(const double* w, std::size_t q, double centre, const std::array<double, 16>& h) noexcept {
  double a[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t rep = 0; rep < 4; ++rep)
    for (std::size_t r = 0; r < 4; ++r) {
      const std::size_t j = r + 4 * rep;
      a[r] = a[r] + h[j] * (w[q + j] + w[31 + q - j]);
    }
  const double s = ((a[0] + a[1]) + a[2]) + a[3];
  return 0.5 * centre + s;
}

void outputs_scalar(const double* w, const double* centres, std::size_t count, const std::array<double, 16>& h,
                    double* out) noexcept {
  for (std::size_t q = 0; q < count; ++q) out[q] = halfband_output(w, q, centres[q], h);
}

// Lanes k .. k + 7 of the window w, also held in registers W[0..5]. Lanes
// of earlier calls only (k + 7 <= 30) are loaded, the others cut from the
// registers, which hold this call's inputs.
template <std::size_t K>
__attribute__((target("avx512f"), always_inline)) inline __m512d window_at(const __m512d (&W)[6],
                                                                           const double* w) noexcept {
  if constexpr (K % 8 == 0) {
    return W[K / 8];
  } else if constexpr (K + 7 <= 30) {
    return _mm512_loadu_pd(w + K);
  } else {
    return _mm512_castsi512_pd(
        _mm512_alignr_epi64(_mm512_castpd_si512(W[K / 8 + 1]), _mm512_castpd_si512(W[K / 8]), K % 8));
  }
}

// Tap j of output vector v: h(j) times the pair w[8v + j] + w[31 + 8v - j],
// added to partial sum j mod 4.
template <std::size_t V, std::size_t J>
__attribute__((target("avx512f"), always_inline)) inline void tap_512(const __m512d (&W)[6], const double* w,
                                                                       const __m512d& tap, __m512d (&a)[4]) noexcept {
  const __m512d p = _mm512_add_pd(window_at<8 * V + J>(W, w), window_at<31 + 8 * V - J>(W, w));
  a[J % 4] = _mm512_add_pd(a[J % 4], _mm512_mul_pd(tap, p));
}

// Tap j for every output vector, with one broadcast.
template <std::size_t Vectors, std::size_t J>
__attribute__((target("avx512f"), always_inline)) inline void taps_at_512(const __m512d (&W)[6], const double* w,
                                                                           const double* h, __m512d (&a)[2][4]) noexcept {
  const __m512d tap = _mm512_set1_pd(h[J]);
  tap_512<0, J>(W, w, tap, a[0]);
  if constexpr (Vectors == 2) tap_512<1, J>(W, w, tap, a[1]);
}

// J runs 0..15 in order: each partial sum j mod 4 takes its taps in the
// order j = r, r + 4, r + 8, r + 12.
template <std::size_t Vectors, std::size_t... J>
__attribute__((target("avx512f"), always_inline)) inline void taps_512(const __m512d (&W)[6], const double* w,
                                                                        const double* h, __m512d (&a)[2][4],
                                                                        std::index_sequence<J...>) noexcept {
  (taps_at_512<Vectors, J>(W, w, h, a), ...);
}

// The outputs from the window W[0..5] (lanes 8i .. 8i + 7 of w), one
// vector per 8.
template <std::size_t Count>
__attribute__((target("avx512f"), always_inline)) inline void outputs_from_window_512(
    const __m512d (&W)[6], const double* w, const __m512d (&centres)[2], const std::array<double, 16>& h,
    __m512d (&out)[2]) noexcept {
  constexpr std::size_t vectors = Count / 8;
  const __m512d z = _mm512_setzero_pd();
  __m512d a[2][4] = {{z, z, z, z}, {z, z, z, z}};
  taps_512<vectors>(W, w, h.data(), a, std::make_index_sequence<16>{});
  const __m512d half = _mm512_set1_pd(0.5);
#pragma GCC unroll 2
  for (std::size_t v = 0; v < vectors; ++v) {
    const __m512d s = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(a[v][0], a[v][1]), a[v][2]), a[v][3]);
    out[v] = _mm512_add_pd(_mm512_mul_pd(half, centres[v]), s);
  }
}

__attribute__((target("avx512f"), always_inline)) inline __m512d finite_or_zero_512(__m512d x) noexcept {
  return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(_mm512_abs_pd(x), _mm512_set1_pd(INFINITY), _CMP_LT_OQ), x);
}

// Lanes 1..7 of `low`, then lane 0 of `high`.
__attribute__((target("avx512f"), always_inline)) inline __m512d shift_in(__m512d high, __m512d low) noexcept {
  return _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(high), _mm512_castpd_si512(low), 1));
}

// Eight lanes from `ring` (mask + 1 slots, at least 8) at slot s .. s + 7,
// wrapping: a run that wraps is cut from the ring's last and first eight.
__attribute__((target("avx512f"), always_inline)) inline __m512d ring_load_512(const double* ring, std::uint64_t mask,
                                                                               std::uint64_t s) noexcept {
  const std::uint64_t n = mask + 1;
  if (__builtin_expect(s + 8 <= n, 1)) return _mm512_loadu_pd(ring + s);
  const __m512i lanes = _mm512_add_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0),
                                         _mm512_set1_epi64(static_cast<long long>(s - (n - 8))));
  return _mm512_permutex2var_pd(_mm512_loadu_pd(ring + n - 8), lanes, _mm512_loadu_pd(ring));
}

using ring_vectors::store_512;

// A whole stage of 2 x Half inputs (Half = 16 or 8) in the 512-bit form,
// from registers to registers: `in` holds the inputs 8 to a vector, `out`
// the outputs likewise. The new even inputs stay in registers for the
// window: the ring stores are for later calls, so no load waits on them.
template <std::size_t Half>
__attribute__((target("avx512f"), always_inline)) inline void stage_512(HalfbandStageState& state,
                                                                        const ReconstructionKernels& kernels,
                                                                        const __m512d* in, __m512d (&out)[2]) noexcept {
  static_assert(Half == 16 || Half == 8);
  const __m512i even_lanes = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odd_lanes = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
  constexpr std::size_t groups = Half / 8;
  __m512d E[3] = {_mm512_setzero_pd(), _mm512_setzero_pd(), _mm512_setzero_pd()};
  __m512d O[2];
  // Inputs are nearly always finite: the plain split is taken on that
  // (predicted) branch, off the values' path, and the sanitising split only
  // when some input lane is not finite.
  const __m512d inf = _mm512_set1_pd(INFINITY);
  bool finite = true;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < 2 * groups; ++i)
    finite &= _mm512_cmp_pd_mask(_mm512_abs_pd(in[i]), inf, _CMP_LT_OQ) == 0xff;
#pragma GCC unroll 2
  for (std::size_t g = 0; g < groups; ++g) {
    const __m512d a = in[2 * g];
    const __m512d b = in[2 * g + 1];
    if (__builtin_expect(finite, 1)) {
      E[g] = _mm512_permutex2var_pd(a, even_lanes, b);
      O[g] = _mm512_permutex2var_pd(a, odd_lanes, b);
    } else {
      E[g] = finite_or_zero_512(_mm512_permutex2var_pd(a, even_lanes, b));
      O[g] = finite_or_zero_512(_mm512_permutex2var_pd(a, odd_lanes, b));
    }
  }
  const std::uint64_t old = state.position;
#pragma GCC unroll 2
  for (std::size_t g = 0; g < groups; ++g) {
    // Both copies of the doubled even ring: slot s (s < 72) and s + 64 or
    // s - 64.
    const std::uint64_t s = ((old + 1) & 63) + 8 * g;
    _mm512_storeu_pd(state.even.data() + s, E[g]);
    store_512(state.even.data(), 127, (s + 64) & 127, E[g]);
    store_512(state.odd.data(), 31, (old + 1 + 8 * g) & 31, O[g]);
  }
  state.position = (old + Half) & 63;

  // w[0 .. 30] are earlier inputs, read from the ring; w[31 .. 30 + Half]
  // are this call's, taken from E (one lane further on).
  const double* w = state.even.data() + ((state.position + 64 - (30 + Half)) & 63);
  const __m512d W[6] = {_mm512_loadu_pd(w),
                        _mm512_loadu_pd(w + 8),
                        _mm512_loadu_pd(w + 16),
                        shift_in(E[0], _mm512_loadu_pd(w + 23)),
                        shift_in(E[1], E[0]),
                        shift_in(E[2], E[1])};
  const std::uint64_t c = (old + 17) & 31;
  __m512d centres[2];
#pragma GCC unroll 2
  for (std::size_t v = 0; v < groups; ++v) centres[v] = ring_load_512(state.odd.data(), 31, (c + 8 * v) & 31);
  outputs_from_window_512<Half>(W, w, centres, kernels.halfband_taps, out);
}

// The same stage from and to memory (n = 2 x Half inputs, Half outputs).
template <std::size_t Half>
__attribute__((target("avx512f"))) void stage_512_memory(HalfbandStageState& state,
                                                         const ReconstructionKernels& kernels, const double* in,
                                                         double* out) noexcept {
  __m512d inputs[4], outputs[2];
#pragma GCC unroll 4
  for (std::size_t i = 0; i < Half / 4; ++i) inputs[i] = _mm512_loadu_pd(in + 8 * i);
  stage_512<Half>(state, kernels, inputs, outputs);
#pragma GCC unroll 2
  for (std::size_t v = 0; v < Half / 8; ++v) _mm512_storeu_pd(out + 8 * v, outputs[v]);
}

double lowpass_scalar(const ReconstructionKernels& k, const double* w) noexcept {
  double l[8] = {};
  for (std::size_t rep = 0; rep < 8; ++rep)
    for (std::size_t r = 0; r < 8; ++r) {
      const std::size_t j = r + 8 * rep;
      l[r] = l[r] + k.lowpass_taps[j] * (w[j] + w[128 - j]);
    }
  double s = l[0];
  for (std::size_t r = 1; r < 8; ++r) s = s + l[r];
  return s + k.lowpass_centre * w[64];
}

__attribute__((target("avx"), always_inline)) inline __m256d reverse4(__m256d v) noexcept {
  return _mm256_permute_pd(_mm256_permute2f128_pd(v, v, 1), 0b0101);
}

// `tail` holds w[125 .. 128], the window's newest values.
__attribute__((target("avx"), always_inline)) inline double lowpass_256_with(const ReconstructionKernels& k,
                                                                            const double* w,
                                                                            __m256d tail) noexcept {
  __m256d lo = _mm256_setzero_pd();
  __m256d hi = _mm256_setzero_pd();
  const double* c = k.lowpass_taps.data();
#pragma GCC unroll 8
  for (std::size_t rep = 0; rep < 8; ++rep) {
    const std::size_t j = 8 * rep;
    // Lanes r = 0..3 pair w[j + r] with w[128 - j - r]; lanes 4..7 likewise.
    const __m256d newer = rep == 0 ? tail : _mm256_loadu_pd(w + 125 - j);
    const __m256d pl = _mm256_add_pd(_mm256_loadu_pd(w + j), reverse4(newer));
    const __m256d ph = _mm256_add_pd(_mm256_loadu_pd(w + j + 4), reverse4(_mm256_loadu_pd(w + 121 - j)));
    lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_loadu_pd(c + j), pl));
    hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_loadu_pd(c + j + 4), ph));
  }
  // The eight sums in index order, lane by lane.
  const __m128d l01 = _mm256_castpd256_pd128(lo), l23 = _mm256_extractf128_pd(lo, 1);
  const __m128d l45 = _mm256_castpd256_pd128(hi), l67 = _mm256_extractf128_pd(hi, 1);
  __m128d s = _mm_add_sd(l01, _mm_unpackhi_pd(l01, l01));
  s = _mm_add_sd(_mm_add_sd(s, l23), _mm_unpackhi_pd(l23, l23));
  s = _mm_add_sd(_mm_add_sd(s, l45), _mm_unpackhi_pd(l45, l45));
  s = _mm_add_sd(_mm_add_sd(s, l67), _mm_unpackhi_pd(l67, l67));
  return _mm_cvtsd_f64(s) + k.lowpass_centre * w[64];
}

__attribute__((target("avx"))) double lowpass_256(const ReconstructionKernels& k, const double* w) noexcept {
  return lowpass_256_with(k, w, _mm256_loadu_pd(w + 125));
}

// `tail` holds w[121 .. 128], the window's newest values.
__attribute__((target("avx512f"), always_inline)) inline double lowpass_512_with(const ReconstructionKernels& k,
                                                                                const double* w,
                                                                                __m512d tail) noexcept {
  __m512d acc = _mm512_setzero_pd();
  const __m512i reverse = _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  const double* c = k.lowpass_taps.data();
  for (std::size_t rep = 0; rep < 8; ++rep) {
    const std::size_t j = 8 * rep;
    const __m512d high = rep == 0 ? tail : _mm512_loadu_pd(w + 121 - j);
    const __m512d p = _mm512_add_pd(_mm512_loadu_pd(w + j), _mm512_permutexvar_pd(reverse, high));
    acc = _mm512_add_pd(acc, _mm512_mul_pd(_mm512_loadu_pd(c + j), p));
  }
  // The eight sums in index order, lane by lane, taken from the register
  // (a store and eight reloads would wait on store forwarding).
  const __m256d lo = _mm512_castpd512_pd256(acc), hi = _mm512_extractf64x4_pd(acc, 1);
  const __m128d l01 = _mm256_castpd256_pd128(lo), l23 = _mm256_extractf128_pd(lo, 1);
  const __m128d l45 = _mm256_castpd256_pd128(hi), l67 = _mm256_extractf128_pd(hi, 1);
  __m128d s = _mm_add_sd(l01, _mm_unpackhi_pd(l01, l01));
  s = _mm_add_sd(_mm_add_sd(s, l23), _mm_unpackhi_pd(l23, l23));
  s = _mm_add_sd(_mm_add_sd(s, l45), _mm_unpackhi_pd(l45, l45));
  s = _mm_add_sd(_mm_add_sd(s, l67), _mm_unpackhi_pd(l67, l67));
  return _mm_cvtsd_f64(s) + k.lowpass_centre * w[64];
}

__attribute__((target("avx512f"))) double lowpass_512(const ReconstructionKernels& k, const double* w) noexcept {
  return lowpass_512_with(k, w, _mm512_loadu_pd(w + 121));
}

// The 256-bit (AVX) form, register to register as the 512-bit form is, within
// AVX (no single-lane cross-lane permutes, 16 registers): window lanes of
// this call are cut from the stage's new even inputs, the outputs go on in
// registers, and ring runs that wrap are written lane by lane.

// Lanes S .. S + 3 of the eight lanes lo, hi.
template <std::size_t S>
__attribute__((target("avx"), always_inline)) inline __m256d cut_256(__m256d lo, __m256d hi) noexcept {
  if constexpr (S == 0) {
    return lo;
  } else if constexpr (S == 2) {
    return _mm256_permute2f128_pd(lo, hi, 0x21);
  } else if constexpr (S == 1) {
    return _mm256_shuffle_pd(lo, _mm256_permute2f128_pd(lo, hi, 0x21), 0b0101);
  } else {
    return _mm256_shuffle_pd(_mm256_permute2f128_pd(lo, hi, 0x21), hi, 0b0101);
  }
}

// Four lanes from `ring` (mask + 1 slots) at slot s .. s + 3, wrapping.
__attribute__((target("avx"), always_inline)) inline __m256d ring_load_256(const double* ring, std::uint64_t mask,
                                                                           std::uint64_t s) noexcept {
  if (__builtin_expect(s + 4 <= mask + 1, 1)) return _mm256_loadu_pd(ring + s);
  return _mm256_set_pd(ring[(s + 3) & mask], ring[(s + 2) & mask], ring[(s + 1) & mask], ring[s]);
}

__attribute__((target("avx"), always_inline)) inline void ring_store_256(double* ring, std::uint64_t mask,
                                                                         std::uint64_t s, __m256d v) noexcept {
  if (__builtin_expect(s + 4 <= mask + 1, 1)) return _mm256_storeu_pd(ring + s, v);
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, v);
  for (std::uint64_t i = 0; i < 4; ++i) ring[(s + i) & mask] = lanes[i];
}

// Four even inputs at slot s (s < 80) of the doubled ring, and at the other
// copy 64 slots on or back.
__attribute__((target("avx"), always_inline)) inline void even_store_256(HalfbandStageState& state, std::uint64_t s,
                                                                         __m256d v) noexcept {
  _mm256_storeu_pd(state.even.data() + s, v);
  ring_store_256(state.even.data(), 127, (s + 64) & 127, v);
}

__attribute__((target("avx"), always_inline)) inline void ring_store_128(double* ring, std::uint64_t mask,
                                                                         std::uint64_t s, __m128d v) noexcept {
  if (__builtin_expect(s + 2 <= mask + 1, 1)) return _mm_storeu_pd(ring + s, v);
  _mm_storel_pd(ring + s, v);
  _mm_storeh_pd(ring + ((s + 1) & mask), v);
}

__attribute__((target("avx"), always_inline)) inline __m128d ring_load_128(const double* ring, std::uint64_t mask,
                                                                           std::uint64_t s) noexcept {
  if (__builtin_expect(s + 2 <= mask + 1, 1)) return _mm_loadu_pd(ring + s);
  return _mm_loadh_pd(_mm_load_sd(ring + s), ring + ((s + 1) & mask));
}

__attribute__((target("avx"), always_inline)) inline __m128d finite_or_zero_128(__m128d x) noexcept {
  const __m128d magnitude = _mm_and_pd(x, _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff)));
  return _mm_and_pd(x, _mm_cmplt_pd(magnitude, _mm_set1_pd(INFINITY)));
}

__attribute__((target("avx"), always_inline)) inline __m256d finite_or_zero_256(__m256d x) noexcept {
  const __m256d magnitude = _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff)));
  return _mm256_and_pd(x, _mm256_cmp_pd(magnitude, _mm256_set1_pd(INFINITY), _CMP_LT_OQ));
}

__attribute__((target("avx"), always_inline)) inline bool all_finite_256(const __m256d* v, std::size_t n) noexcept {
  // x times 0 is (signed) 0 for finite x and NaN otherwise; multiplies and
  // bit ors keep the adders free for the taps.
  const __m256d zero = _mm256_setzero_pd();
  __m256d nan = _mm256_mul_pd(v[0], zero);
#pragma GCC unroll 16
  for (std::size_t i = 1; i < n; ++i) nan = _mm256_or_pd(nan, _mm256_mul_pd(v[i], zero));
  return _mm256_movemask_pd(_mm256_cmp_pd(nan, nan, _CMP_UNORD_Q)) == 0;
}

// Window lane K .. K + 3 of a stage of Half outputs: lanes up to 30 are
// earlier inputs, read from the ring at w; X[0] holds lanes 27 .. 30 and
// X[1 + a] this call's evens 4a .. 4a + 3 (lanes 31 + 4a ..).
template <std::size_t K, std::size_t N>
__attribute__((target("avx"), always_inline)) inline __m256d window_256(const double* w,
                                                                        const __m256d (&X)[N]) noexcept {
  if constexpr (K + 3 <= 30) {
    return _mm256_loadu_pd(w + K);
  } else {
    constexpr std::size_t d = K - 27;
    if constexpr (d % 4 == 0)
      return X[d / 4];
    else
      return cut_256<d % 4>(X[d / 4], X[d / 4 + 1]);
  }
}

// Tap J of output vectors V .. V + Count - 1 with one broadcast, each added
// to its partial sum J mod 4.
template <std::size_t V, std::size_t Count, std::size_t J, std::size_t N>
__attribute__((target("avx"), always_inline)) inline void tap_256(const double*& w, const __m256d (&X)[N],
                                                                  const double*& h, __m256d (&a)[4],
                                                                  __m256d (&b)[4]) noexcept {
  const __m256d tap = _mm256_broadcast_sd(h + J);
  const __m256d p0 = _mm256_add_pd(window_256<4 * V + J>(w, X), window_256<31 + 4 * V - J>(w, X));
  a[J % 4] = _mm256_add_pd(a[J % 4], _mm256_mul_pd(tap, p0));
  if constexpr (Count == 2) {
    const __m256d p1 = _mm256_add_pd(window_256<4 * V + 4 + J>(w, X), window_256<35 + 4 * V - J>(w, X));
    b[J % 4] = _mm256_add_pd(b[J % 4], _mm256_mul_pd(tap, p1));
    // Taps in program order: hoisted ahead, their reads would be held in
    // more registers than AVX has.
    asm("" : "+x"(a[J % 4]), "+x"(b[J % 4]), "+r"(w), "+r"(h));
  } else {
    asm("" : "+x"(a[J % 4]), "+r"(w), "+r"(h));
  }
}

__attribute__((target("avx"), always_inline)) inline __m256d halfband_sum_256(const __m256d (&a)[4], __m256d centre) noexcept {
  const __m256d s = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a[0], a[1]), a[2]), a[3]);
  return _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), centre), s);
}

// Output vectors V .. V + Count - 1 (Count = 1 or 2).
template <std::size_t V, std::size_t Count, std::size_t N, std::size_t... J>
__attribute__((target("avx"), always_inline)) inline void outputs_256(const double* w, const __m256d (&X)[N],
                                                                      const double* h, const HalfbandStageState& state,
                                                                      std::uint64_t c, __m256d* out,
                                                                      std::index_sequence<J...>) noexcept {
  const __m256d z = _mm256_setzero_pd();
  __m256d a[4] = {z, z, z, z}, b[4] = {z, z, z, z};
  (tap_256<V, Count, J>(w, X, h, a, b), ...);
  out[V] = halfband_sum_256(a, ring_load_256(state.odd.data(), 31, (c + 4 * V) & 31));
  if constexpr (Count == 2) out[V + 1] = halfband_sum_256(b, ring_load_256(state.odd.data(), 31, (c + 4 * V + 4) & 31));
}

// The output vectors two at a time, sharing each tap's broadcast.
template <std::size_t Half, std::size_t... P>
__attribute__((target("avx"), always_inline)) inline void outputs_from_window_256(
    const double* w, const __m256d (&X)[Half / 4 + 1], const HalfbandStageState& state, std::uint64_t c,
    const double* h, __m256d* out, std::index_sequence<P...>) noexcept {
  constexpr std::size_t vectors = Half / 4;
  (outputs_256<2 * P, vectors - 2 * P >= 2 ? 2 : 1>(w, X, h, state, c, out, std::make_index_sequence<16>{}), ...);
}

// The inputs' evens and odds, four each per pair of input vectors.
__attribute__((target("avx"), always_inline)) inline void split_pair_256(__m256d a, __m256d b, __m256d& even,
                                                                         __m256d& odd) noexcept {
  const __m256d lo = _mm256_permute2f128_pd(a, b, 0x20), hi = _mm256_permute2f128_pd(a, b, 0x31);
  even = _mm256_unpacklo_pd(lo, hi);
  odd = _mm256_unpackhi_pd(lo, hi);
}

// A stage of 2 x Half inputs (Half = 16, 8, 4) in the 256-bit form: `in`
// holds the inputs 4 to a vector, `out` receives the outputs likewise.
template <std::size_t Half>
__attribute__((target("avx"), always_inline)) inline void stage_256(HalfbandStageState& state,
                                                                    const ReconstructionKernels& kernels,
                                                                    const __m256d* in, __m256d* out) noexcept {
  constexpr std::size_t groups = Half / 4;
  __m256d E[groups], O[groups];
  // The sanitising split only when some input is not finite (rarely).
  const bool finite = all_finite_256(in, 2 * groups);
#pragma GCC unroll 16
  for (std::size_t g = 0; g < groups; ++g) {
    split_pair_256(in[2 * g], in[2 * g + 1], E[g], O[g]);
    if (__builtin_expect(!finite, 0)) {
      E[g] = finite_or_zero_256(E[g]);
      O[g] = finite_or_zero_256(O[g]);
    }
  }
  const std::uint64_t old = state.position;
#pragma GCC unroll 16
  for (std::size_t g = 0; g < groups; ++g) {
    even_store_256(state, ((old + 1) & 63) + 4 * g, E[g]);
    ring_store_256(state.odd.data(), 31, (old + 1 + 4 * g) & 31, O[g]);
  }
  state.position = (old + Half) & 63;
  const double* w = state.even.data() + ((state.position + 64 - (30 + Half)) & 63);
  __m256d X[groups + 1];
  X[0] = _mm256_loadu_pd(w + 27);
#pragma GCC unroll 16
  for (std::size_t g = 0; g < groups; ++g) X[g + 1] = E[g];
  outputs_from_window_256<Half>(w, X, state, (old + 17) & 31, kernels.halfband_taps.data(), out,
                                std::make_index_sequence<(groups + 1) / 2>{});
}

// Tap J of the pair: window lanes J, J + 1 and 31 - J, 32 - J, where lanes
// 31 and 32 are this call's evens e.
template <std::size_t J>
__attribute__((target("avx"), always_inline)) inline void tap_pair(const double* w, __m128d e, const double* h,
                                                                   __m128d (&a)[4]) noexcept {
  __m128d inner;
  if constexpr (J == 0)
    inner = e;
  else if constexpr (J == 1)
    inner = _mm_shuffle_pd(_mm_loadu_pd(w + 29), e, 0b01);
  else
    inner = _mm_loadu_pd(w + 31 - J);
  const __m128d p = _mm_add_pd(_mm_loadu_pd(w + J), inner);
  a[J % 4] = _mm_add_pd(a[J % 4], _mm_mul_pd(_mm_set1_pd(h[J]), p));
}

template <std::size_t... J>
__attribute__((target("avx"), always_inline)) inline __m128d pair_sum(const double* w, __m128d e, const double* h,
                                                                      std::index_sequence<J...>) noexcept {
  __m128d a[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  (tap_pair<J>(w, e, h, a), ...);
  return _mm_add_pd(_mm_add_pd(_mm_add_pd(a[0], a[1]), a[2]), a[3]);
}

// Stage 4 (4 inputs, 2 outputs) as one 128-bit pair, from and to registers.
__attribute__((target("avx"), always_inline)) inline __m128d stage_pair(HalfbandStageState& state,
                                                                        const ReconstructionKernels& kernels,
                                                                        __m256d in) noexcept {
  const __m128d lo = _mm256_castpd256_pd128(in), hi = _mm256_extractf128_pd(in, 1);
  __m128d e = _mm_unpacklo_pd(lo, hi), o = _mm_unpackhi_pd(lo, hi);
  if (__builtin_expect(!all_finite_256(&in, 1), 0)) {
    e = finite_or_zero_128(e);
    o = finite_or_zero_128(o);
  }
  const std::uint64_t old = state.position;
  const std::uint64_t s = (old + 1) & 63;
  _mm_storeu_pd(state.even.data() + s, e);
  ring_store_128(state.even.data(), 127, s + 64, e);
  ring_store_128(state.odd.data(), 31, (old + 1) & 31, o);
  state.position = (old + 2) & 63;
  const double* w = state.even.data() + ((state.position + 32) & 63);
  const __m128d sum = pair_sum(w, e, kernels.halfband_taps.data(), std::make_index_sequence<16>{});
  return _mm_add_pd(_mm_mul_pd(_mm_set1_pd(0.5), ring_load_128(state.odd.data(), 31, (old + 17) & 31)), sum);
}

// A stage from and to memory in the 256-bit form (the checked chain).
template <std::size_t Half>
__attribute__((target("avx"))) void stage_256_memory(HalfbandStageState& state, const ReconstructionKernels& kernels,
                                                     const double* in, double* out) noexcept {
  if constexpr (Half == 2) {
    _mm_storeu_pd(out, stage_pair(state, kernels, _mm256_loadu_pd(in)));
  } else {
    __m256d inputs[Half / 2], outputs[Half / 4];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < Half / 2; ++i) inputs[i] = _mm256_loadu_pd(in + 4 * i);
    stage_256<Half>(state, kernels, inputs, outputs);
#pragma GCC unroll 16
    for (std::size_t v = 0; v < Half / 4; ++v) _mm256_storeu_pd(out + 4 * v, outputs[v]);
  }
}

// Keeps stage 4's pair in the final ring (both copies) and returns the
// window of the 129 newest.
__attribute__((target("avx"), always_inline)) inline const double* keep_final_pair(PointDecimator& state,
                                                                                   __m128d pair) noexcept {
  const std::uint64_t s0 = (state.final_position + 1) & 255;
  const std::uint64_t s1 = (s0 + 1) & 255;
  double* ring = state.final_ring.data();
  ring_store_128(ring, 255, s0, pair);
  ring_store_128(ring + 256, 255, s0, pair);
  state.final_position = s1;
  return ring + s1 + 128;
}

// The final stage of the 256-bit form from stage 4's pair d.
__attribute__((target("avx"), always_inline)) inline double final_256(PointDecimator& state,
                                                                      const ReconstructionKernels& kernels,
                                                                      __m128d d) noexcept {
  const __m128d z = finite_or_zero_128(d);
  const double* w = keep_final_pair(state, z);
  const __m256d tail = _mm256_permute2f128_pd(_mm256_loadu_pd(w + 123), _mm256_castpd128_pd256(z), 0x21);
  return lowpass_256_with(kernels, w, tail);
}

// The whole chain in the 256-bit form, each stage's outputs handed on in
// registers.
__attribute__((target("avx"))) double push32_256(PointDecimator& state, const ReconstructionKernels& kernels,
                                                 const double* values) noexcept {
  __m256d x[8], a[4], b[2], c[1];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 8; ++i) x[i] = _mm256_loadu_pd(values + 4 * i);
  stage_256<16>(state.stages[0], kernels, x, a);
  stage_256<8>(state.stages[1], kernels, a, b);
  stage_256<4>(state.stages[2], kernels, b, c);
  return final_256(state, kernels, stage_pair(state.stages[3], kernels, c[0]));
}

// Writes the two stage-4 outputs and returns the window of the 129 newest.
const double* push_final(PointDecimator& state, double z0, double z1) noexcept {
  const std::uint64_t p = state.final_position;
  const std::uint64_t s0 = (p + 1) & 255;
  const std::uint64_t s1 = (p + 2) & 255;
  state.final_ring[s0] = state.final_ring[s0 + 256] = finite_or_zero(z0);
  state.final_ring[s1] = state.final_ring[s1 + 256] = finite_or_zero(z1);
  state.final_position = s1;
  return state.final_ring.data() + s1 + 128;
}

// The final stage of the 512-bit form from stage 4's two outputs in the low
// lanes of `d`: the ring keeps them for later calls, the window's newest
// lanes come from the register.
__attribute__((target("avx512f"), always_inline)) inline double final_512(PointDecimator& state,
                                                                          const ReconstructionKernels& kernels,
                                                                          __m512d d) noexcept {
  const __m512d z = finite_or_zero_512(d);
  const double* w = keep_final_pair(state, _mm512_castpd512_pd128(z));
  return lowpass_512_with(kernels, w,
                          _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(z),
                                                                  _mm512_castpd_si512(_mm512_loadu_pd(w + 119)), 2)));
}

// The whole chain in the 512-bit form, each stage's outputs handed on in
// registers.
__attribute__((target("avx512f"))) double push32_512(PointDecimator& state, const ReconstructionKernels& kernels,
                                                     const double* values) noexcept {
  __m512d x[4], a[2], b[2];
  for (std::size_t i = 0; i < 4; ++i) x[i] = _mm512_loadu_pd(values + 8 * i);
  stage_512<16>(state.stages[0], kernels, x, a);
  stage_512<8>(state.stages[1], kernels, a, b);
  // Stages 3 and 4 in the 256-bit and 128-bit forms: their 4 and 2 outputs
  // would fill half and a quarter of a 512-bit vector.
  const __m256d halves[2] = {_mm512_castpd512_pd256(b[0]), _mm512_extractf64x4_pd(b[0], 1)};
  __m256d quarter[1];
  stage_256<4>(state.stages[2], kernels, halves, quarter);
  return final_512(state, kernels, _mm512_castpd128_pd512(stage_pair(state.stages[3], kernels, quarter[0])));
}

std::int64_t first_nonfinite(const double* v, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return static_cast<std::int64_t>(i);
  return -1;
}

// Sanitised evens and odds of n inputs (non-finite as +0), one form each;
// all keep the values' bits.
void split_scalar(const double* in, std::size_t half, double* evens, double* odds) noexcept {
  for (std::size_t i = 0; i < half; ++i) {
    evens[i] = finite_or_zero(in[2 * i]);
    odds[i] = finite_or_zero(in[2 * i + 1]);
  }
}

}  // namespace

namespace halfband_stage {

namespace {

// One stage of 2 * Half inputs; Half fixed so that every copy is inlined.
template <std::size_t Half>
void process_fixed(HalfbandStageState& state, const ReconstructionKernels& kernels, SimdLevel form,
                   const double* in, double* out) noexcept {
  // Both vector forms run stage 3 as one 256-bit vector and stage 4 as one
  // 128-bit pair (all forms give the same bits).
  if constexpr (Half >= 8)
    if (form == SimdLevel::Wide512) return stage_512_memory<Half>(state, kernels, in, out);
  if (form != SimdLevel::Scalar) return stage_256_memory<Half>(state, kernels, in, out);
  const std::uint64_t old = state.position;
  double evens[Half], odds[Half];
  split_scalar(in, Half, evens, odds);
  // Even slots old + 1 + i and their copies 64 further on; runs are copied
  // whole where they do not wrap.
  const std::uint64_t e = (old + 1) & 63;
  if (e + Half <= 64) {
    std::copy(evens, evens + Half, state.even.data() + e);
    std::copy(evens, evens + Half, state.even.data() + e + 64);
  } else {
    for (std::size_t i = 0; i < Half; ++i) {
      const std::uint64_t slot = (e + i) & 63;
      state.even[slot] = state.even[slot + 64] = evens[i];
    }
  }
  const std::uint64_t o = (old + 1) & 31;
  if (o + Half <= 32)
    std::copy(odds, odds + Half, state.odd.data() + o);
  else
    for (std::size_t i = 0; i < Half; ++i) state.odd[(o + i) & 31] = odds[i];
  state.position = (old + Half) & 63;
  // w[0 .. 30 + Half], the newest even input last.
  const double* w = state.even.data() + ((state.position + 64 - (30 + Half)) & 63);
  const std::uint64_t c = (old + 17) & 31;
  double gathered[Half];
  const double* centres = state.odd.data() + c;
  if (c + Half > 32) {
    for (std::size_t q = 0; q < Half; ++q) gathered[q] = state.odd[(c + q) & 31];
    centres = gathered;
  }
  outputs_scalar(w, centres, Half, kernels.halfband_taps, out);
}

}  // namespace

void process(HalfbandStageState& state, const ReconstructionKernels& kernels, SimdLevel form, const double* in,
             std::size_t n, double* out) noexcept {
  switch (n) {
    case 32: return process_fixed<16>(state, kernels, form, in, out);
    case 16: return process_fixed<8>(state, kernels, form, in, out);
    case 8: return process_fixed<4>(state, kernels, form, in, out);
    case 4: return process_fixed<2>(state, kernels, form, in, out);
    default: sync::fatal("internal error: entered unreachable code: halfband width");
  }
}

}  // namespace halfband_stage

namespace final_lowpass {

double evaluate(SimdLevel path, const ReconstructionKernels& kernels, const double* window) noexcept {
  switch (path) {
    case SimdLevel::Wide512:
      return lowpass_512(kernels, window);
    case SimdLevel::Wide256:
      return lowpass_256(kernels, window);
    default:
      return lowpass_scalar(kernels, window);
  }
}

}  // namespace final_lowpass

double PointDecimator::push32(PointDecimator& state, const ReconstructionKernels& kernels,
                              const Block32& values) noexcept {
  const SimdLevel level = kernels.lowpass_path;
  if (level == SimdLevel::Wide512) return push32_512(state, kernels, values.data());
  if (level == SimdLevel::Wide256) return push32_256(state, kernels, values.data());
  double a[16], b[8], c[4], d[2];
  halfband_stage::process_fixed<16>(state.stages[0], kernels, SimdLevel::Scalar, values.data(), a);
  halfband_stage::process_fixed<8>(state.stages[1], kernels, SimdLevel::Scalar, a, b);
  halfband_stage::process_fixed<4>(state.stages[2], kernels, SimdLevel::Scalar, b, c);
  halfband_stage::process_fixed<2>(state.stages[3], kernels, SimdLevel::Scalar, c, d);
  return final_lowpass::evaluate(SimdLevel::Scalar, kernels, push_final(state, d[0], d[1]));
}

DecimationOutcome PointDecimator::push32_checked(PointDecimator& state, const ReconstructionKernels& kernels,
                                                 const Block32& values) noexcept {
  const auto fail = [](PhaseReturnStage stage, std::int64_t index) {
    return DecimationOutcome{static_cast<std::uint8_t>(stage), static_cast<double>(index)};
  };
  if (const std::int64_t i = first_nonfinite(values.data(), 32); i >= 0) return fail(PhaseReturnStage::Input, i);
  double buffers[4][16];
  const double* in = values.data();
  const SimdLevel level = kernels.lowpass_path;
  std::size_t n = 32;
  for (std::size_t s = 0; s < 4; ++s) {
    halfband_stage::process(state.stages[s], kernels, level, in, n, buffers[s]);
    n /= 2;
    if (const std::int64_t i = first_nonfinite(buffers[s], n); i >= 0)
      return fail(static_cast<PhaseReturnStage>(s + 1), i);
    in = buffers[s];
  }
  const double y = final_lowpass::evaluate(level, kernels, push_final(state, buffers[3][0], buffers[3][1]));
  if (!std::isfinite(y)) return fail(PhaseReturnStage::FinalReturn, 0);
  return DecimationOutcome{6, y};
}

void PointDecimator::commit_push(PointDecimator& state, const PointDecimator& pushed) noexcept {
  std::size_t half = 16;
  for (std::size_t s = 0; s < 4; ++s, half /= 2) {
    HalfbandStageState& to = state.stages[s];
    const HalfbandStageState& from = pushed.stages[s];
    for (std::uint64_t q = 1; q <= half; ++q) {
      const std::uint64_t e = (to.position + q) & 63, o = (to.position + q) & 31;
      to.even[e] = from.even[e];
      to.even[e + 64] = from.even[e + 64];
      to.odd[o] = from.odd[o];
    }
    to.position = from.position;
  }
  for (std::uint64_t q = 1; q <= 2; ++q) {
    const std::uint64_t f = (state.final_position + q) & 255;
    state.final_ring[f] = pushed.final_ring[f];
    state.final_ring[f + 256] = pushed.final_ring[f + 256];
  }
  state.final_position = pushed.final_position;
}

}  // namespace corvina::synth
