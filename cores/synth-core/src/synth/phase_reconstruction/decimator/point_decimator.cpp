#include "synth/phase_reconstruction/decimator/point_decimator.hpp"

// GCC 12's AVX-512 headers self-initialise their undefined operands, which
// -Wuninitialized reports at every inlined use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cmath>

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

__attribute__((target("avx"))) void outputs_256(const double* w, const double* centres, std::size_t count,
                                                const std::array<double, 16>& h, double* out) noexcept {
  const __m256d half = _mm256_set1_pd(0.5);
  for (std::size_t q = 0; q < count; q += 4) {
    __m256d a[4];
    for (auto& v : a) v = _mm256_setzero_pd();
    for (std::size_t rep = 0; rep < 4; ++rep)
      for (std::size_t r = 0; r < 4; ++r) {
        const std::size_t j = r + 4 * rep;
        const __m256d p = _mm256_add_pd(_mm256_loadu_pd(w + q + j), _mm256_loadu_pd(w + 31 + q - j));
        a[r] = _mm256_add_pd(a[r], _mm256_mul_pd(_mm256_set1_pd(h[j]), p));
      }
    const __m256d s = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a[0], a[1]), a[2]), a[3]);
    _mm256_storeu_pd(out + q, _mm256_add_pd(_mm256_mul_pd(half, _mm256_loadu_pd(centres + q)), s));
  }
}

__attribute__((target("avx512f"))) void outputs_512(const double* w, const double* centres, std::size_t count,
                                                    const std::array<double, 16>& h, double* out) noexcept {
  const __m512d half = _mm512_set1_pd(0.5);
  for (std::size_t q = 0; q < count; q += 8) {
    __m512d a[4];
    for (auto& v : a) v = _mm512_setzero_pd();
    for (std::size_t rep = 0; rep < 4; ++rep)
      for (std::size_t r = 0; r < 4; ++r) {
        const std::size_t j = r + 4 * rep;
        const __m512d p = _mm512_add_pd(_mm512_loadu_pd(w + q + j), _mm512_loadu_pd(w + 31 + q - j));
        a[r] = _mm512_add_pd(a[r], _mm512_mul_pd(_mm512_set1_pd(h[j]), p));
      }
    const __m512d s = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(a[0], a[1]), a[2]), a[3]);
    _mm512_storeu_pd(out + q, _mm512_add_pd(_mm512_mul_pd(half, _mm512_loadu_pd(centres + q)), s));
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

__attribute__((target("avx512f"))) double lowpass_512(const ReconstructionKernels& k, const double* w) noexcept {
  __m512d acc = _mm512_setzero_pd();
  const __m512i reverse = _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  const double* c = k.lowpass_taps.data();
  for (std::size_t rep = 0; rep < 8; ++rep) {
    const std::size_t j = 8 * rep;
    const __m512d p =
        _mm512_add_pd(_mm512_loadu_pd(w + j), _mm512_permutexvar_pd(reverse, _mm512_loadu_pd(w + 121 - j)));
    acc = _mm512_add_pd(acc, _mm512_mul_pd(_mm512_loadu_pd(c + j), p));
  }
  double l[8];
  _mm512_storeu_pd(l, acc);
  double s = l[0];
  for (std::size_t r = 1; r < 8; ++r) s = s + l[r];
  return s + k.lowpass_centre * w[64];
}

SimdLevel stage_form(SimdLevel level, std::size_t stage) noexcept {
  if (stage == 3) return SimdLevel::Scalar;
  if (stage == 2 && level == SimdLevel::Wide512) return SimdLevel::Wide256;
  return level;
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

std::int64_t first_nonfinite(const double* v, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return static_cast<std::int64_t>(i);
  return -1;
}

}  // namespace

namespace halfband_stage {

void process(HalfbandStageState& state, const ReconstructionKernels& kernels, SimdLevel form, const double* in,
             std::size_t n, double* out) noexcept {
  sync::ensure(n == 32 || n == 16 || n == 8 || n == 4, "internal error: entered unreachable code: halfband width");
  const std::size_t half = n / 2;
  const std::uint64_t old = state.position;
  for (std::size_t i = 0; i < half; ++i) {
    const std::uint64_t e = (old + 1 + i) & 63;
    state.even[e] = state.even[e + 64] = finite_or_zero(in[2 * i]);
    state.odd[(old + 1 + i) & 31] = finite_or_zero(in[2 * i + 1]);
  }
  state.position = (old + half) & 63;
  // w[0 .. 30 + half], the newest even input last.
  const double* w = state.even.data() + ((state.position + 64 - (30 + half)) & 63);
  double centres[16];
  for (std::size_t q = 0; q < half; ++q) centres[q] = state.odd[(old + 17 + q) & 31];
  const std::array<double, 16>& h = kernels.halfband_taps;
  if (form == SimdLevel::Wide512 && half % 8 == 0)
    outputs_512(w, centres, half, h, out);
  else if (form != SimdLevel::Scalar && half % 4 == 0)
    outputs_256(w, centres, half, h, out);
  else
    outputs_scalar(w, centres, half, h, out);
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
  double a[16], b[8], c[4], d[2];
  const SimdLevel level = kernels.lowpass_path;
  halfband_stage::process(state.stages[0], kernels, stage_form(level, 0), values.data(), 32, a);
  halfband_stage::process(state.stages[1], kernels, stage_form(level, 1), a, 16, b);
  halfband_stage::process(state.stages[2], kernels, stage_form(level, 2), b, 8, c);
  halfband_stage::process(state.stages[3], kernels, stage_form(level, 3), c, 4, d);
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
