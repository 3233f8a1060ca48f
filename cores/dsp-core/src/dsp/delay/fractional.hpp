#pragma once
// A 64-tap Kaiser-windowed sinc (beta 8.6) that delays by 31 frames plus a
// fraction strictly between 0 and 1, with unity gain at DC. Built once on a
// control thread; whole-sample delays build none.
#include <array>

namespace corvina::dsp {

struct FractionalDelay {
  std::array<float, 64> taps{};  // tap 0 first; peak at 31 + fraction

  // Fatal unless 0 < fraction < 1. control thread; no alloc
  static FractionalDelay make(float fraction) noexcept;
};

// The modified Bessel function I0 by its power series in h = z / 2.
double bessel_i0_of_half(double h) noexcept;

}  // namespace corvina::dsp
