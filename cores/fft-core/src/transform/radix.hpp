#pragma once
// Recursive radix-2 decimation-in-time FFT in single precision, unscaled in
// both directions. Allocates its scratch halves at every level: meant for
// diagnostics, not for the audio path.
#include <span>

namespace corvina::fft {

// any thread; allocates. `re` and `im` have the same power-of-two length.
void radix2_fft(std::span<float> re, std::span<float> im, bool inverse);

}  // namespace corvina::fft
