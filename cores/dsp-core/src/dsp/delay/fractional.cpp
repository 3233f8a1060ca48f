/*
 * Computes each tap in double as a sinc sample about 31 + fraction times a Kaiser window value,
 * then divides by the sum of all taps and narrows to float.
 */
#include "dsp/delay/fractional.hpp"

#include <cmath>
#include <numbers>

#include "sync/fatal.hpp"

namespace corvina::dsp {

double bessel_i0_of_half(double h) noexcept {
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k <= 23; ++k) {
    // Each term is (h^k/k!)^2, reached from the previous one by the factor (h/k)^2: h = 2 gives 1,
    // 4, 4, 16/9.
    const double q = h / k;
    term = term * (q * q);
    sum = sum + term;
    if (term < sum * 1e-12) break;
  }
  return sum;
}

FractionalDelay FractionalDelay::make(float fraction) noexcept {
  if (!(fraction > 0.0f && fraction < 1.0f)) sync::fatal("assertion failed: fraction > 0.0 && fraction < 1.0");
  constexpr double kBeta = 8.6;
  // 4.3 is kBeta / 2, so d is the window's peak value and w / d is at most 1.
  const double d = bessel_i0_of_half(4.3);
  const double centre = static_cast<double>(fraction) + 31.0;
  double t[64];
  for (int j = 0; j < 64; ++j) {
    const double offset = static_cast<double>(j) - centre;
    double s = 1.0;
    if (offset != 0.0) {
      const double x = offset * std::numbers::pi;
      s = std::sin(x) / x;
    }
    // The window is centred at 31.5, not at the delay's centre.
    const double u = (static_cast<double>(j) - 31.5) / 31.5;
    const double root = std::sqrt(std::fmax(0.0, 1.0 - u * u));
    const double w = bessel_i0_of_half(root * kBeta * 0.5);
    t[j] = s * (w / d);
  }
  double total = 0.0;
  for (double v : t) total = total + v;
  FractionalDelay out;
  for (int j = 0; j < 64; ++j) out.taps[j] = static_cast<float>(t[j] / total);
  return out;
}

}  // namespace corvina::dsp
