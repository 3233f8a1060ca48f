#pragma once
// A phase in turns brought into [0, 1), shared by the oscillators that keep
// their phase in binary64. Any thread; no alloc, no lock.
#include <cmath>

namespace corvina::synth {

// fmod(x, 1), plus 1 when negative, and +0 where that sum rounds up to 1
// (x = -1e-17) or where fmod keeps the sign of a negative whole x (-0, -3):
// in [+0, 1) for every finite x. A non-finite x gives NaN and is the
// caller's to replace.
inline double wrap_unit(double x) noexcept {
  double r = std::fmod(x, 1.0);
  if (r < 0.0) r += 1.0;
  return r >= 1.0 || r == 0.0 ? 0.0 : r;
}

}  // namespace corvina::synth
