/*
 * Checks the FFT against a directly summed transform in double precision, and the windowed
 * magnitudes through output sizes, zero results and the peak of a known sine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "hann/magnitudes.hpp"
#include "transform/radix.hpp"

namespace corvina::fft {
namespace {

std::vector<std::complex<double>> naive_dft(const std::vector<float>& re, const std::vector<float>& im, bool inverse) {
  const std::size_t n = re.size();
  std::vector<std::complex<double>> out(n);
  const double sign = inverse ? 1.0 : -1.0;
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = 0; j < n; ++j) {
      // The index product is formed in integers, so the angle is rounded only after the exact k·j.
      // No division by n follows in either direction, matching the FFT's missing scale.
      const double a = sign * 2.0 * M_PI * static_cast<double>(k * j) / static_cast<double>(n);
      out[k] += std::complex<double>(re[j], im[j]) * std::polar(1.0, a);
    }
  }
  return out;
}

TEST(Radix2Fft, MatchesDirectTransformBothWaysWithoutScaling) {
  for (std::size_t n : {1u, 2u, 8u, 64u}) {
    for (bool inverse : {false, true}) {
      std::vector<float> re(n), im(n);
      for (std::size_t j = 0; j < n; ++j) {
        re[j] = std::sin(0.7f * static_cast<float>(j)) + 0.25f;
        im[j] = std::cos(1.3f * static_cast<float>(j)) * 0.5f;
      }
      // The reference must be taken first, because the FFT overwrites its input.
      const auto expected = naive_dft(re, im, inverse);
      radix2_fft(re, im, inverse);
      for (std::size_t k = 0; k < n; ++k) {
        EXPECT_NEAR(re[k], expected[k].real(), 1e-4 * static_cast<double>(n)) << "n=" << n << " k=" << k;
        EXPECT_NEAR(im[k], expected[k].imag(), 1e-4 * static_cast<double>(n)) << "n=" << n << " k=" << k;
      }
    }
  }
}

TEST(HannMagnitudes, SizesRoundUpToAPowerOfTwo) {
  // The expected count is N/2 + 1 after rounding up: size 5 becomes 8 and gives 5 values, size
  // 1000 becomes 1024 and gives 513. The number of samples has no influence.
  struct Case {
    std::size_t samples, size, values;
  } cases[] = {{0, 5, 5}, {3, 5, 5}, {10, 0, 2}, {10, 2, 2}, {10, 3, 3}, {10, 1024, 513}, {5000, 1000, 513}};
  for (const auto& c : cases) {
    std::vector<float> samples(c.samples, 0.5f);
    const auto out = hann_magnitudes(samples, c.size);
    EXPECT_EQ(out.size(), c.values) << c.samples << " samples, size " << c.size;
  }
}

TEST(HannMagnitudes, EmptyInputAndConstantInputGiveZeros) {
  for (const auto& samples : {std::vector<float>{}, std::vector<float>(64, 0.75f)}) {
    // Exact comparison works because 64 · 0.75 = 48 and 48 / 64 are exact in float, so subtracting
    // the mean leaves true zeros.
    for (float m : hann_magnitudes(samples, 128)) EXPECT_EQ(m, 0.0f);
  }
}

TEST(HannMagnitudes, SineAtABinCentrePeaksThere) {
  // 1024 samples, size 1024: bin 32 is 32 cycles over the block.
  std::vector<float> samples(1024);
  for (std::size_t j = 0; j < samples.size(); ++j) {
    samples[j] = std::sin(2.0f * static_cast<float>(M_PI) * 32.0f * static_cast<float>(j) / 1024.0f);
  }
  const auto out = hann_magnitudes(samples, 1024);
  std::size_t best = 0;
  for (std::size_t k = 1; k < out.size(); ++k)
    if (out[k] > out[best]) best = k;
  EXPECT_EQ(best, 32u);
  // The symmetric Hann window of a unit sine peaks near a quarter of the length.
  EXPECT_NEAR(out[32], 256.0f, 2.0f);
  EXPECT_NEAR(out[31], out[33], 0.5f);
}

}  // namespace
}  // namespace corvina::fft
