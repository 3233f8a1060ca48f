/*
 * Interpolates the three channels of a 20-point trajectory at 32 positions. The evaluate_channels
 * overloads regroup the points into one array per channel or pass on pointers, and the last one
 * picks the scalar, 256-bit or 512-bit form from kernel.path. That form then copies a constant
 * channel, draws a linear ramp (phase only) or runs the weighted sum. Nothing here tests the CPU,
 * so the path must already be one the machine can run.
 */
#include "synth/phase_reconstruction/interpolation/subsample.hpp"

// GCC 12's AVX-512 headers self-initialise their undefined operands, which
// -Wuninitialized reports at every inlined use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "sync/fatal.hpp"

namespace corvina::synth::subsample {

namespace {

using Column = std::array<double, kSubSamples>;
using Values = std::array<double, kTrajectoryPoints>;

// Adds the points in increasing i, rounding after the multiply and again after the add. The vector
// forms keep this order in each column; reordering the points or fusing the two steps could change
// the low bits.
void sums_scalar(const InterpolationKernel& kernel, const double* v, Column& out) noexcept {
  Column acc{};
  for (std::size_t i = 0; i < kTrajectoryPoints; ++i)
    for (std::size_t k = 0; k < kSubSamples; ++k) acc[k] = acc[k] + kernel.weights[i][k] * v[i];
  out = acc;
}

__attribute__((target("avx"))) void sums_256(const InterpolationKernel& kernel, const double* v,
                                             Column& out) noexcept {
  // The sums stay in registers (unrolled), and leave in whole vectors for
  // the next kernel's loads of the same width.
  __m256d acc[8];
#pragma GCC unroll 8
  for (auto& a : acc) a = _mm256_setzero_pd();
  for (std::size_t i = 0; i < kTrajectoryPoints; ++i) {
    const __m256d b = _mm256_set1_pd(v[i]);
    const double* row = kernel.weights[i].data();
#pragma GCC unroll 8
    // Register j holds columns 4j to 4j + 3, so eight registers cover all 32 columns and j = 7
    // ends at column 31. The unaligned loads put no alignment demand on the kernel rows.
    for (std::size_t j = 0; j < 8; ++j) acc[j] = _mm256_add_pd(acc[j], _mm256_mul_pd(_mm256_loadu_pd(row + 4 * j), b));
  }
#pragma GCC unroll 8
  for (std::size_t j = 0; j < 8; ++j) _mm256_storeu_pd(&out[4 * j], acc[j]);
}

__attribute__((target("avx512f"))) void sums_512(const InterpolationKernel& kernel, const double* v,
                                                 Column& out) noexcept {
  __m512d acc[4];
#pragma GCC unroll 4
  for (auto& a : acc) a = _mm512_setzero_pd();
  for (std::size_t i = 0; i < kTrajectoryPoints; ++i) {
    const __m512d b = _mm512_set1_pd(v[i]);
    const double* row = kernel.weights[i].data();
#pragma GCC unroll 4
    // Here register j holds columns 8j to 8j + 7, so j = 3 covers columns 24 to 31.
    for (std::size_t j = 0; j < 4; ++j) acc[j] = _mm512_add_pd(acc[j], _mm512_mul_pd(_mm512_loadu_pd(row + 8 * j), b));
  }
#pragma GCC unroll 4
  for (std::size_t j = 0; j < 4; ++j) _mm512_storeu_pd(&out[8 * j], acc[j]);
}

// Any number other than 0 or 1 reads as amplitude, so the range check in weighted_sum is what
// stops a bad channel from passing silently.
double channel_value(const PointTrajectoryEntry& e, std::uint32_t channel) noexcept {
  return channel == 0 ? e.phase : channel == 1 ? e.phase_modulation : e.amplitude;
}

void sums(SimdLevel path, const InterpolationKernel& kernel, const double* v, Column& out) noexcept {
  switch (path) {
    case SimdLevel::Wide512:
      sums_512(kernel, v, out);
      return;
    case SimdLevel::Wide256:
      sums_256(kernel, v, out);
      return;
    default:
      sums_scalar(kernel, v, out);
  }
}

// A channel whose every point equals point 0 (a NaN never does) is copied.
void fill_channel(const InterpolationKernel& kernel, const double* v, Column& out) noexcept {
  // Copying returns the constant exactly, where a weighted sum could leave rounding error in it.
  // Since +0.0 and -0.0 compare equal, a mix of the two takes the sign of point 0. The scan has no
  // early exit and reads all 20 points.
  bool constant = true;
  for (std::size_t i = 0; i < kTrajectoryPoints; ++i) constant &= v[i] == v[0];
  if (constant)
    out.fill(v[0]);
  else
    sums(kernel.path, kernel, v, out);
}

// Sub-sample numbers k + 1, exact in binary64.
alignas(64) constexpr std::array<double, kSubSamples> kPositions = [] {
  std::array<double, kSubSamples> a{};
  for (std::size_t k = 0; k < kSubSamples; ++k) a[k] = static_cast<double>(k + 1);
  return a;
}();

// The vector forms below run the scalar steps lane by lane: the ramp's
// multiply, multiply, add per position, the same equality test per point.
__attribute__((target("avx"))) void fill_channel_256(const InterpolationKernel& kernel, const double* v,
                                                    Column& out) noexcept {
  const __m256d first = _mm256_broadcast_sd(&v[0]);
  __m256d equal = _mm256_cmp_pd(_mm256_loadu_pd(&v[0]), first, _CMP_EQ_OQ);
#pragma GCC unroll 4
  // The load above covers points 0 to 3, and this loop starts at 4, 8, 12 and 16, so the last load
  // ends exactly at point 19. The ordered comparison is false for NaN, which sends such a channel
  // to the sums just as the scalar test does.
  for (std::size_t i = 4; i < kTrajectoryPoints; i += 4)
    equal = _mm256_and_pd(equal, _mm256_cmp_pd(_mm256_loadu_pd(&v[i]), first, _CMP_EQ_OQ));
  if (_mm256_movemask_pd(equal) != 0xf) return sums_256(kernel, v, out);
#pragma GCC unroll 8
  for (std::size_t k = 0; k < kSubSamples; k += 4) _mm256_storeu_pd(&out[k], first);
}

__attribute__((target("avx"))) void channels_256(const InterpolationKernel& kernel, const ChannelPoints& points,
                                                bool uniform, double increment, SubSampleChannels& out) noexcept {
  if (uniform) {
    const __m256d step = _mm256_set1_pd(increment), anchor = _mm256_set1_pd(points.phase[9]);
    const __m256d scale = _mm256_set1_pd(0.03125);
#pragma GCC unroll 8
    // The aligned load needs a 32-byte boundary, which kPositions offers at each multiple of four
    // because the array itself is aligned to 64 bytes.
    for (std::size_t k = 0; k < kSubSamples; k += 4)
      _mm256_storeu_pd(&out.phase[k],
                       _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(step, _mm256_load_pd(&kPositions[k])), scale), anchor));
  } else {
    fill_channel_256(kernel, points.phase, out.phase);
  }
  fill_channel_256(kernel, points.phase_modulation, out.phase_modulation);
  fill_channel_256(kernel, points.amplitude, out.amplitude);
}

__attribute__((target("avx512f"))) void fill_channel_512(const InterpolationKernel& kernel, const double* v,
                                                        Column& out) noexcept {
  const __m512d first = _mm512_set1_pd(v[0]);
  const __mmask8 low = _mm512_cmp_pd_mask(_mm512_loadu_pd(&v[0]), first, _CMP_EQ_OQ);
  const __mmask8 middle = _mm512_cmp_pd_mask(_mm512_loadu_pd(&v[8]), first, _CMP_EQ_OQ);
  // Only four points remain after the first sixteen, so the masked load reads points 16 to 19 and
  // nothing beyond the array. The zeroed upper lanes are kept out of the comparison too, which is
  // why the full result is 0x0f and not 0xff; otherwise a non-zero constant would never be
  // recognised.
  const __mmask8 high = _mm512_mask_cmp_pd_mask(0x0f, _mm512_maskz_loadu_pd(0x0f, &v[16]), first, _CMP_EQ_OQ);
  if ((low & middle) != 0xff || high != 0x0f) return sums_512(kernel, v, out);
#pragma GCC unroll 4
  for (std::size_t k = 0; k < kSubSamples; k += 8) _mm512_storeu_pd(&out[k], first);
}

__attribute__((target("avx512f"))) void channels_512(const InterpolationKernel& kernel, const ChannelPoints& points,
                                                    bool uniform, double increment, SubSampleChannels& out) noexcept {
  if (uniform) {
    const __m512d step = _mm512_set1_pd(increment), anchor = _mm512_set1_pd(points.phase[9]);
    const __m512d scale = _mm512_set1_pd(0.03125);
#pragma GCC unroll 4
    // Steps of eight doubles are 64 bytes, so these aligned loads depend on the full alignment of
    // kPositions.
    for (std::size_t k = 0; k < kSubSamples; k += 8)
      _mm512_storeu_pd(&out.phase[k],
                       _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(step, _mm512_load_pd(&kPositions[k])), scale), anchor));
  } else {
    fill_channel_512(kernel, points.phase, out.phase);
  }
  fill_channel_512(kernel, points.phase_modulation, out.phase_modulation);
  fill_channel_512(kernel, points.amplitude, out.amplitude);
}

}  // namespace

// Runs the sums even for a constant channel, unlike evaluate_channels, and uses the path argument
// in place of kernel.path, so one kernel can be evaluated in several forms.
void weighted_sum(SimdLevel path, const InterpolationKernel& kernel, const PointTrajectory& trajectory,
                  std::uint32_t channel, Column& out) noexcept {
  sync::ensure(channel <= 2, "complete reconstruction component");
  Values v;
  for (std::size_t i = 0; i < kTrajectoryPoints; ++i) v[i] = channel_value(trajectory[i], channel);
  sums(path, kernel, v.data(), out);
}

void evaluate_channels(const InterpolationKernel& kernel, const PointTrajectory& trajectory, bool uniform,
                       double increment, SubSampleChannels& out) noexcept {
  PointChannels points;
  for (std::size_t i = 0; i < kTrajectoryPoints; ++i) {
    points.phase[i] = trajectory[i].phase;
    points.phase_modulation[i] = trajectory[i].phase_modulation;
    points.amplitude[i] = trajectory[i].amplitude;
  }
  evaluate_channels(kernel, points, uniform, increment, out);
}

void evaluate_channels(const InterpolationKernel& kernel, const PointChannels& points, bool uniform, double increment,
                       SubSampleChannels& out) noexcept {
  evaluate_channels(kernel, {points.phase.data(), points.phase_modulation.data(), points.amplitude.data()}, uniform,
                    increment, out);
}

// The uniform flag and the increment affect phase alone; modulation and amplitude still go through
// the constant test and the sums.
void evaluate_channels(const InterpolationKernel& kernel, const ChannelPoints& points, bool uniform, double increment,
                       SubSampleChannels& out) noexcept {
  if (kernel.path == SimdLevel::Wide512) return channels_512(kernel, points, uniform, increment, out);
  if (kernel.path == SimdLevel::Wide256) return channels_256(kernel, points, uniform, increment, out);
  if (uniform) {
    // The ramp reads no phase point but number 9. With increment 0.25 and anchor 0.5, k = 15 gives
    // 0.25 x 16 x 0.03125 + 0.5 = 0.625, and k = 31 gives 0.75, a whole increment past the anchor.
    // The order of operations has to stay the same as in the vector forms, since each step can
    // round.
    const double anchor = points.phase[9];
    for (std::size_t k = 0; k < kSubSamples; ++k)
      out.phase[k] = ((increment * static_cast<double>(k + 1)) * 0.03125) + anchor;
  } else {
    fill_channel(kernel, points.phase, out.phase);
  }
  fill_channel(kernel, points.phase_modulation, out.phase_modulation);
  fill_channel(kernel, points.amplitude, out.amplitude);
}

}  // namespace corvina::synth::subsample
