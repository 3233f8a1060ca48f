/*
 * Computes normalised Kaiser-windowed sinc taps and hands them out together with scalar or AVX2
 * evaluators as kernel sets. The first request for a set builds the table into a function-local
 * static, and both sets hold a view of that one vector, so it has to live as long as they do. An
 * evaluator then mixes two neighbouring rows by the phase fraction and sums them against a window
 * the reader has already placed.
 */
#include "dsp/sample_sinc/kernel_table.hpp"

#include <cmath>
#include <cstring>
#include <numbers>

#include "dsp/delay/fractional.hpp"
#include "dsp/numerics/cpu_features.hpp"

namespace corvina::dsp {

namespace {

// Taps reach x = -32 (row 512, tap 0) and x = 32 (row 0, tap 63), where inner is 0; the cut at
// zero keeps the square root defined from there outward.
double kaiser(double x) noexcept {
  const double u = x / 32.0;
  const double inner = 1.0 - u * u;
  const double root = inner > 0.0 ? std::sqrt(inner) : 0.0;
  return bessel_i0_of_half(root * kSincKaiserBeta * 0.5) / bessel_i0_of_half(kSincKaiserBeta * 0.5);
}

double lowpass_tap(double fc, double x) noexcept {
  // The limit of the quotient below, which would be 0 / 0 here.
  if (x == 0.0) return 2.0 * fc;
  const double a = std::numbers::pi * 2.0 * fc * x;
  return 2.0 * fc * std::sin(a) / a;
}

// Row r and row r + 1 mixed by the phase fraction, against one window.
double weigh(const SincAddress& a, const float* window) noexcept {
  const double f = a.phase_fraction;
  const float* lo = a.row;
  // The next row follows directly in the table, so a.row must not be the last row of a level.
  const float* hi = a.row + kSincTaps;
  double sum = 0.0;
  for (std::size_t j = 0; j < kSincTaps; ++j) {
    const double tap = static_cast<double>(lo[j]) * (1.0 - f) + static_cast<double>(hi[j]) * f;
    sum += tap * static_cast<double>(window[j]);
  }
  return sum;
}

SincStereo evaluate_one(const void*, const SincAddress& a, const float* w0, const float* w1) {
  return {static_cast<float>(weigh(a, w0)), static_cast<float>(weigh(a, w1))};
}

template <std::size_t N>
void evaluate_lanes(const void*, const SincAddress* a, const float* const* w0, const float* const* w1,
                    SincStereo* out) {
  for (std::size_t i = 0; i < N; ++i) out[i] = {static_cast<float>(weigh(a[i], w0[i])),
                                                 static_cast<float>(weigh(a[i], w1[i]))};
}

}  // namespace

double sinc_level_step(std::size_t level) noexcept { return 1.0 + static_cast<double>(level + 1) / 32.0; }

double sinc_level_cutoff(std::size_t level) noexcept {
  // Level 0 gives 0.5 / 1.03125 - 0.0431, about 0.4417; level 31 gives 0.25 - 0.0431 = 0.2069.
  return 0.5 / sinc_level_step(level) - kSincHalfTransition;
}

std::vector<float> build_sinc_kernel_table() {
  std::vector<float> table(kSincTableFloats);
  double taps[kSincTaps];
  for (std::size_t t = 0; t < kSincLevels; ++t) {
    const double fc = sinc_level_cutoff(t);
    for (std::size_t r = 0; r < kSincRows; ++r) {
      double total = 0.0;
      for (std::size_t j = 0; j < kSincTaps; ++j) {
        // Row 512 is row 0 moved by one tap, which gives row 511 a neighbour to mix with.
        const double x = static_cast<double>(j) - 31.0 - static_cast<double>(r) / 512.0;
        taps[j] = lowpass_tap(fc, x) * kaiser(x);
        total += taps[j];
      }
      float* row = table.data() + (t * kSincRows + r) * kSincTaps;
      for (std::size_t j = 0; j < kSincTaps; ++j) row[j] = static_cast<float>(taps[j] / total);
    }
  }
  return table;
}

std::uint64_t sinc_level_fingerprint(const std::vector<float>& table, std::size_t level) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  const std::size_t begin = level * kSincRows * kSincTaps;
  // A level past the end of the table hashes nothing and returns the starting value.
  for (std::size_t i = begin; i < begin + kSincRows * kSincTaps && i < table.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &table[i], sizeof bits);
    for (int b = 0; b < 4; ++b) {
      hash ^= (bits >> (8 * b)) & 0xffu;
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

namespace {

const std::vector<float>& shared_table() {
  static const std::vector<float> table = build_sinc_kernel_table();
  return table;
}

}  // namespace

const SincKernelSet& windowed_sinc_kernels_on(std::uint8_t path) {
  static const SincKernelSet scalar{shared_table(), evaluate_one, evaluate_lanes<4>, evaluate_lanes<8>, nullptr,
                                    nullptr};
  static const SincKernelSet avx2{shared_table(), evaluate_one, sinc_avx2::evaluate_x4, sinc_avx2::evaluate_x8,
                                  nullptr, nullptr};
  // A path byte other than 1 falls back to the scalar set.
  return path == 1 ? avx2 : scalar;
}

const SincKernelSet& windowed_sinc_kernels() {
  static const SincKernelSet& set = windowed_sinc_kernels_on(vector_path_byte());
  return set;
}

}  // namespace corvina::dsp
