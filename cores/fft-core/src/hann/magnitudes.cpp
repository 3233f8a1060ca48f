/*
 * Turns a block of samples into a magnitude spectrum: subtract the mean, apply the window, pad
 * with zeros, transform, and take absolute values.
 */
#include "hann/magnitudes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "sync/fatal.hpp"
#include "transform/radix.hpp"

namespace corvina::fft {

std::size_t hann_transform_size(std::size_t size) {
  // Sizes 0 and 1 also become 2; 1000 becomes 1024.
  if (size < 3) return 2;
  sync::ensure(size <= (std::size_t{1} << 62), "hann transform size is representable");
  return std::bit_ceil(size);
}

std::vector<float> hann_magnitudes(std::span<const float> samples, std::size_t size) {
  const std::size_t n = hann_transform_size(size);
  std::vector<float> re(n, 0.0f), im(n, 0.0f);
  // Samples beyond the rounded size are ignored. An empty block returns before the mean would
  // divide by zero.
  const std::size_t m = std::min(n, samples.size());
  if (m == 0) return std::vector<float>(n / 2 + 1, 0.0f);
  float sum = 0.0f;
  for (std::size_t j = 0; j < m; ++j) sum += samples[j];
  const float mean = sum / static_cast<float>(m);
  // The window spans the m samples, not the padded length; one sample would make the divisor zero.
  const float d = m == 1 ? 1.0f : static_cast<float>(m - 1);
  for (std::size_t j = 0; j < m; ++j) {
    const float window = 0.5f - std::cos(6.2831855f * static_cast<float>(j) / d) * 0.5f;
    re[j] = (samples[j] - mean) * window;
  }
  radix2_fft(re, im, false);
  std::vector<float> out(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) out[k] = std::sqrt(im[k] * im[k] + re[k] * re[k]);
  return out;
}

}  // namespace corvina::fft
