#pragma once
// Magnitude spectrum of a mean-removed, symmetric-Hann-windowed block,
// zero-padded to a power of two.
#include <cstddef>
#include <span>
#include <vector>

namespace corvina::fft {

// The transform size actually used for a requested size: 2 below 3, else the
// next power of two at or above it.
std::size_t hann_transform_size(std::size_t size);

// any thread; allocates. Gives N/2 + 1 magnitudes for N = hann_transform_size(size).
std::vector<float> hann_magnitudes(std::span<const float> samples, std::size_t size);

}  // namespace corvina::fft
