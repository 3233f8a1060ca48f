#pragma once
// Reading a rendered tone back: its frequency from the rising zero
// crossings, each placed by linear interpolation.
#include <cstddef>
#include <vector>

namespace corvina::synth::test {

// Over everything after the first `skip` frames; 0 with fewer than two
// crossings.
inline double zero_crossing_hz(const std::vector<float>& x, double rate, std::size_t skip = 4800) {
  double first = -1.0, last = -1.0;
  std::size_t crossings = 0;
  for (std::size_t i = skip; i + 1 < x.size(); ++i) {
    if (x[i] < 0.0f && x[i + 1] >= 0.0f) {
      const double t = static_cast<double>(i) + x[i] / (static_cast<double>(x[i]) - x[i + 1]);
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return static_cast<double>(crossings - 1) / (last - first) * rate;
}

}  // namespace corvina::synth::test
