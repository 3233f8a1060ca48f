/*
 * Transforms the arrays in place by splitting them into even and odd entries, transforming each
 * half recursively and merging the results.
 */
#include "transform/radix.hpp"

#include <cmath>
#include <vector>

#include "sync/fatal.hpp"

namespace corvina::fft {

void radix2_fft(std::span<float> re, std::span<float> im, bool inverse) {
  const std::size_t n = re.size();
  sync::ensure(im.size() == n, "radix2_fft needs equal real and imaginary lengths");
  // Lengths 0 and 1 are their own transform, which also ends the recursion.
  if (n <= 1) return;
  sync::ensure((n & (n - 1)) == 0, "radix2_fft needs a power-of-two length");
  const float sign = inverse ? 6.2831855f : -6.2831855f;
  const std::size_t h = n / 2;
  std::vector<float> even_re(h), even_im(h), odd_re(h), odd_im(h);
  for (std::size_t i = 0; i < h; ++i) {
    even_re[i] = re[2 * i];
    even_im[i] = im[2 * i];
    odd_re[i] = re[2 * i + 1];
    odd_im[i] = im[2 * i + 1];
  }
  radix2_fft(even_re, even_im, inverse);
  radix2_fft(odd_re, odd_im, inverse);
  for (std::size_t k = 0; k < h; ++k) {
    // The rotation for k + h is the negative of that for k, so one product serves both outputs.
    // The halves are copies, so writing re and im here destroys no input still needed.
    const float a = (static_cast<float>(k) * sign) / static_cast<float>(n);
    const float s = std::sin(a);
    const float c = std::cos(a);
    const float t_re = c * odd_re[k] - s * odd_im[k];
    const float t_im = s * odd_re[k] + c * odd_im[k];
    re[k] = even_re[k] + t_re;
    im[k] = even_im[k] + t_im;
    re[k + h] = even_re[k] - t_re;
    im[k + h] = even_im[k] - t_im;
  }
}

}  // namespace corvina::fft
