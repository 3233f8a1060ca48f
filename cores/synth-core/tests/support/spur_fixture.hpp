#pragma once
// The largest spur of a periodic test signal: x holds whole periods over its
// length, so every expected component sits on an exact DFT bin.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace corvina::synth::testfix {

// Largest bin outside `expected`, relative to bin `reference`, in dB.
inline double largest_spur_db(const std::vector<double>& x, std::size_t reference,
                              const std::vector<std::size_t>& expected) {
  const std::size_t n = x.size();
  std::vector<double> c(n), s(n);
  for (std::size_t i = 0; i < n; ++i) {
    c[i] = std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
    s[i] = std::sin(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
  }
  double fundamental = 0.0, spur = 0.0;
  for (std::size_t b = 0; b <= n / 2; ++b) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      re += x[i] * c[(i * b) % n];
      im += x[i] * s[(i * b) % n];
    }
    const double p = re * re + im * im;
    if (b == reference) fundamental = p;
    if (std::find(expected.begin(), expected.end(), b) == expected.end()) spur = std::max(spur, p);
  }
  return 10.0 * std::log10(spur / fundamental);
}

}  // namespace corvina::synth::testfix
