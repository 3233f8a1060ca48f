#pragma once
// The fixed filter kernels of the oversampled generator return, widened to
// binary64 once: the 24 half-band coefficients, then the 79 lowpass taps.
#include <array>

namespace corvina::synth {

struct GeneratorReturnPlan {
  std::array<double, 24> halfband{};
  std::array<double, 79> lowpass{};

  // Control thread; may allocate while designing. A lowpass design of any
  // length but 79 is fatal.
  static GeneratorReturnPlan build();
};

}  // namespace corvina::synth
