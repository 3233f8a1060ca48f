#include "synth/phase_reconstruction/decimator/point_decimator.hpp"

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

// The vector forms broadcast each tap once for all their output vectors.
__attribute__((target("avx"))) void outputs_256(const double* w, const double* centres, std::size_t count,
                                                const std::array<double, 16>& h, double* out) noexcept {
  const __m256d half = _mm256_set1_pd(0.5);
  __m256d a[4][4];  // [vector][partial sum], at most 16 outputs
  const std::size_t vectors = count / 4;
  for (std::size_t v = 0; v < vectors; ++v)
    for (auto& x : a[v]) x = _mm256_setzero_pd();
  for (std::size_t rep = 0; rep < 4; ++rep)
    for (std::size_t r = 0; r < 4; ++r) {
      const std::size_t j = r + 4 * rep;
      const __m256d tap = _mm256_set1_pd(h[j]);
      for (std::size_t v = 0; v < vectors; ++v) {
        const std::size_t q = 4 * v;
        const __m256d p = _mm256_add_pd(_mm256_loadu_pd(w + q + j), _mm256_loadu_pd(w + 31 + q - j));
        a[v][r] = _mm256_add_pd(a[v][r], _mm256_mul_pd(tap, p));
      }
    }
  for (std::size_t v = 0; v < vectors; ++v) {
    const __m256d s = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a[v][0], a[v][1]), a[v][2]), a[v][3]);
    _mm256_storeu_pd(out + 4 * v, _mm256_add_pd(_mm256_mul_pd(half, _mm256_loadu_pd(centres + 4 * v)), s));
  }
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
// vector per 8; fewer than 8 outputs take the low lanes of one vector.
template <std::size_t Count>
__attribute__((target("avx512f"), always_inline)) inline void outputs_from_window_512(
    const __m512d (&W)[6], const double* w, const double* centres, const std::array<double, 16>& h,
    __m512d (&out)[2]) noexcept {
  constexpr std::size_t vectors = Count >= 8 ? Count / 8 : 1;
  __m512d a[2][4];
  for (auto& row : a)
    for (auto& x : row) x = _mm512_setzero_pd();
  taps_512<vectors>(W, w, h.data(), a, std::make_index_sequence<16>{});
  const __m512d half = _mm512_set1_pd(0.5);
  for (std::size_t v = 0; v < vectors; ++v) {
    const __m512d s = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(a[v][0], a[v][1]), a[v][2]), a[v][3]);
    const __m512d c = Count >= 8 ? _mm512_loadu_pd(centres + 8 * v)
                                 : _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << Count) - 1), centres);
    out[v] = _mm512_add_pd(_mm512_mul_pd(half, c), s);
  }
}

__attribute__((target("avx512f"), always_inline)) inline __m512d finite_or_zero_512(__m512d x) noexcept {
  return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(_mm512_abs_pd(x), _mm512_set1_pd(INFINITY), _CMP_LT_OQ), x);
}

// Lanes 1..7 of `low`, then lane 0 of `high`.
__attribute__((target("avx512f"), always_inline)) inline __m512d shift_in(__m512d high, __m512d low) noexcept {
  return _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(high), _mm512_castpd_si512(low), 1));
}

// Half values from registers 8 to a vector into a run that does not wrap.
template <std::size_t Half>
__attribute__((target("avx512f"), always_inline)) inline void store_run(double* to, const __m512d* from) noexcept {
  if constexpr (Half >= 8) {
    for (std::size_t g = 0; g < Half / 8; ++g) _mm512_storeu_pd(to + 8 * g, from[g]);
  } else {
    _mm512_mask_storeu_pd(to, static_cast<__mmask8>((1u << Half) - 1), from[0]);
  }
}

// A whole stage of 2 x Half inputs in the 512-bit form, from registers to
// registers: `in` holds the inputs 8 to a vector (fewer than 8 in the low
// lanes of in[0]), `out` the outputs likewise. The new even inputs stay in
// registers for the window: the ring stores are for later calls, so no load
// waits on them.
template <std::size_t Half>
__attribute__((target("avx512f"), always_inline)) inline void stage_512(HalfbandStageState& state,
                                                                        const ReconstructionKernels& kernels,
                                                                        const __m512d* in, __m512d (&out)[2]) noexcept {
  const __m512i even_lanes = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odd_lanes = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
  constexpr std::size_t groups = Half >= 8 ? Half / 8 : 1;
  __m512d E[3] = {_mm512_setzero_pd(), _mm512_setzero_pd(), _mm512_setzero_pd()};
  __m512d O[2];
  // Inputs are nearly always finite: the plain split is taken on that
  // (predicted) branch, off the values' path, and the sanitising split only
  // when some input lane is not finite.
  constexpr __mmask8 valid = Half >= 4 ? 0xff : static_cast<__mmask8>((1u << (2 * Half)) - 1);
  const __m512d inf = _mm512_set1_pd(INFINITY);
  bool finite = true;
  for (std::size_t g = 0; g < groups; ++g) {
    finite &= _mm512_mask_cmp_pd_mask(valid, _mm512_abs_pd(in[2 * g]), inf, _CMP_LT_OQ) == valid;
    if constexpr (Half >= 8) finite &= _mm512_cmp_pd_mask(_mm512_abs_pd(in[2 * g + 1]), inf, _CMP_LT_OQ) == 0xff;
  }
  for (std::size_t g = 0; g < groups; ++g) {
    const __m512d a = in[2 * g];
    const __m512d b = Half >= 8 ? in[2 * g + 1] : _mm512_setzero_pd();
    if (__builtin_expect(finite, 1)) {
      E[g] = _mm512_permutex2var_pd(a, even_lanes, b);
      O[g] = _mm512_permutex2var_pd(a, odd_lanes, b);
    } else {
      E[g] = finite_or_zero_512(_mm512_permutex2var_pd(a, even_lanes, b));
      O[g] = finite_or_zero_512(_mm512_permutex2var_pd(a, odd_lanes, b));
    }
  }
  const std::uint64_t old = state.position;
  const std::uint64_t e = (old + 1) & 63;
  const std::uint64_t o = (old + 1) & 31;
  if (e + Half <= 64) {
    store_run<Half>(state.even.data() + e, E);
    store_run<Half>(state.even.data() + e + 64, E);
  } else {
    alignas(64) double evens[16];
    for (std::size_t g = 0; g < groups; ++g) _mm512_store_pd(evens + 8 * g, E[g]);
    for (std::size_t i = 0; i < Half; ++i) {
      const std::uint64_t slot = (e + i) & 63;
      state.even[slot] = state.even[slot + 64] = evens[i];
    }
  }
  if (o + Half <= 32) {
    store_run<Half>(state.odd.data() + o, O);
  } else {
    alignas(64) double odds[16];
    for (std::size_t g = 0; g < groups; ++g) _mm512_store_pd(odds + 8 * g, O[g]);
    for (std::size_t i = 0; i < Half; ++i) state.odd[(o + i) & 31] = odds[i];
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
  double gathered[16];
  const double* centres = state.odd.data() + c;
  if (c + Half > 32) {
    for (std::size_t q = 0; q < Half; ++q) gathered[q] = state.odd[(c + q) & 31];
    centres = gathered;
  }
  outputs_from_window_512<Half>(W, w, centres, kernels.halfband_taps, out);
}

// The same stage from and to memory (n = 2 x Half inputs, Half outputs).
template <std::size_t Half>
__attribute__((target("avx512f"))) void stage_512_memory(HalfbandStageState& state,
                                                         const ReconstructionKernels& kernels, const double* in,
                                                         double* out) noexcept {
  __m512d inputs[4], outputs[2];
  if constexpr (Half >= 8) {
    for (std::size_t i = 0; i < Half / 4; ++i) inputs[i] = _mm512_loadu_pd(in + 8 * i);
  } else {
    inputs[0] = _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << (2 * Half)) - 1), in);
  }
  stage_512<Half>(state, kernels, inputs, outputs);
  if constexpr (Half >= 8) {
    for (std::size_t v = 0; v < Half / 8; ++v) _mm512_storeu_pd(out + 8 * v, outputs[v]);
  } else {
    _mm512_mask_storeu_pd(out, static_cast<__mmask8>((1u << Half) - 1), outputs[0]);
  }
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

__attribute__((target("avx"))) __m256d reverse4(__m256d v) noexcept {
  return _mm256_permute_pd(_mm256_permute2f128_pd(v, v, 1), 0b0101);
}

__attribute__((target("avx"))) double lowpass_256(const ReconstructionKernels& k, const double* w) noexcept {
  __m256d lo = _mm256_setzero_pd();
  __m256d hi = _mm256_setzero_pd();
  const double* c = k.lowpass_taps.data();
  for (std::size_t rep = 0; rep < 8; ++rep) {
    const std::size_t j = 8 * rep;
    // Lanes r = 0..3 pair w[j + r] with w[128 - j - r]; lanes 4..7 likewise.
    const __m256d pl = _mm256_add_pd(_mm256_loadu_pd(w + j), reverse4(_mm256_loadu_pd(w + 125 - j)));
    const __m256d ph = _mm256_add_pd(_mm256_loadu_pd(w + j + 4), reverse4(_mm256_loadu_pd(w + 121 - j)));
    lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_loadu_pd(c + j), pl));
    hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_loadu_pd(c + j + 4), ph));
  }
  double l[8];
  _mm256_storeu_pd(l, lo);
  _mm256_storeu_pd(l + 4, hi);
  double s = l[0];
  for (std::size_t r = 1; r < 8; ++r) s = s + l[r];
  return s + k.lowpass_centre * w[64];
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
  alignas(64) double l[8];
  _mm512_store_pd(l, acc);
  double s = l[0];
  for (std::size_t r = 1; r < 8; ++r) s = s + l[r];
  return s + k.lowpass_centre * w[64];
}

__attribute__((target("avx512f"))) double lowpass_512(const ReconstructionKernels& k, const double* w) noexcept {
  return lowpass_512_with(k, w, _mm512_loadu_pd(w + 121));
}

// Every stage runs in the path's own form: the 512-bit form keeps the four
// or two outputs of stages 3 and 4 in the low lanes of one vector, and the
// 256-bit form runs stage 4 as one 128-bit pair (all give the same bits).
SimdLevel stage_form(SimdLevel level, std::size_t) noexcept { return level; }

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
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, z);
  const double* w = push_final(state, lanes[0], lanes[1]);
  return lowpass_512_with(kernels, w,
                          _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(z),
                                                                  _mm512_castpd_si512(_mm512_loadu_pd(w + 119)), 2)));
}

// The whole chain in the 512-bit form, each stage's outputs handed on in
// registers.
__attribute__((target("avx512f"))) double push32_512(PointDecimator& state, const ReconstructionKernels& kernels,
                                                     const double* values) noexcept {
  __m512d x[4], a[2], b[2], c[2], d[2];
  for (std::size_t i = 0; i < 4; ++i) x[i] = _mm512_loadu_pd(values + 8 * i);
  stage_512<16>(state.stages[0], kernels, x, a);
  stage_512<8>(state.stages[1], kernels, a, b);
  stage_512<4>(state.stages[2], kernels, b, c);
  stage_512<2>(state.stages[3], kernels, c, d);
  return final_512(state, kernels, d[0]);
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

__attribute__((target("avx"))) __m256d finite_or_zero_256(__m256d x) noexcept {
  const __m256d magnitude = _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff)));
  return _mm256_and_pd(x, _mm256_cmp_pd(magnitude, _mm256_set1_pd(INFINITY), _CMP_LT_OQ));
}

__attribute__((target("avx"))) void split_256(const double* in, std::size_t half, double* evens,
                                              double* odds) noexcept {
  for (std::size_t i = 0; i < half; i += 4) {
    const __m256d a = _mm256_loadu_pd(in + 2 * i), b = _mm256_loadu_pd(in + 2 * i + 4);
    const __m256d lo = _mm256_permute2f128_pd(a, b, 0x20), hi = _mm256_permute2f128_pd(a, b, 0x31);
    _mm256_storeu_pd(evens + i, finite_or_zero_256(_mm256_unpacklo_pd(lo, hi)));
    _mm256_storeu_pd(odds + i, finite_or_zero_256(_mm256_unpackhi_pd(lo, hi)));
  }
}

// Two outputs per 128-bit vector; the baseline of every x86-64 processor.
void outputs_128(const double* w, const double* centres, std::size_t count, const std::array<double, 16>& h,
                 double* out) noexcept {
  const __m128d half = _mm_set1_pd(0.5);
  for (std::size_t q = 0; q < count; q += 2) {
    __m128d a[4];
    for (auto& v : a) v = _mm_setzero_pd();
    for (std::size_t rep = 0; rep < 4; ++rep)
      for (std::size_t r = 0; r < 4; ++r) {
        const std::size_t j = r + 4 * rep;
        const __m128d p = _mm_add_pd(_mm_loadu_pd(w + q + j), _mm_loadu_pd(w + 31 + q - j));
        a[r] = _mm_add_pd(a[r], _mm_mul_pd(_mm_set1_pd(h[j]), p));
      }
    const __m128d s = _mm_add_pd(_mm_add_pd(_mm_add_pd(a[0], a[1]), a[2]), a[3]);
    _mm_storeu_pd(out + q, _mm_add_pd(_mm_mul_pd(half, _mm_loadu_pd(centres + q)), s));
  }
}

}  // namespace

namespace halfband_stage {

namespace {

// One stage of 2 * Half inputs; Half fixed so that every copy is inlined.
template <std::size_t Half>
void process_fixed(HalfbandStageState& state, const ReconstructionKernels& kernels, SimdLevel form,
                   const double* in, double* out) noexcept {
  if (form == SimdLevel::Wide512) return stage_512_memory<Half>(state, kernels, in, out);
  const std::uint64_t old = state.position;
  double evens[Half], odds[Half];
  if (form != SimdLevel::Scalar && Half % 4 == 0)
    split_256(in, Half, evens, odds);
  else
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
  const std::array<double, 16>& h = kernels.halfband_taps;
  if (form != SimdLevel::Scalar && Half % 4 == 0)
    outputs_256(w, centres, Half, h, out);
  else if (form != SimdLevel::Scalar)
    outputs_128(w, centres, Half, h, out);
  else
    outputs_scalar(w, centres, Half, h, out);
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
  double a[16], b[8], c[4], d[2];
  halfband_stage::process_fixed<16>(state.stages[0], kernels, stage_form(level, 0), values.data(), a);
  halfband_stage::process_fixed<8>(state.stages[1], kernels, stage_form(level, 1), a, b);
  halfband_stage::process_fixed<4>(state.stages[2], kernels, stage_form(level, 2), b, c);
  halfband_stage::process_fixed<2>(state.stages[3], kernels, stage_form(level, 3), c, d);
  return final_lowpass::evaluate(level, kernels, push_final(state, d[0], d[1]));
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
    halfband_stage::process(state.stages[s], kernels, stage_form(level, s), in, n, buffers[s]);
    n /= 2;
    if (const std::int64_t i = first_nonfinite(buffers[s], n); i >= 0)
      return fail(static_cast<PhaseReturnStage>(s + 1), i);
    in = buffers[s];
  }
  const double y = final_lowpass::evaluate(level, kernels, push_final(state, buffers[3][0], buffers[3][1]));
  if (!std::isfinite(y)) return fail(PhaseReturnStage::FinalReturn, 0);
  return DecimationOutcome{6, y};
}

}  // namespace corvina::synth
