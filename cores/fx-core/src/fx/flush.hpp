#pragma once
#include <cmath>

namespace corvina::fx {

// Recursive states below this magnitude are set to exact zero: it is the
// filter bank's threshold, far below anything audible, and it lets decaying
// states reach the zeros the silence tests look for instead of lingering as
// subnormal numbers forever.
inline constexpr double kFlushThreshold = 1e-30;

// audio thread; no alloc, no lock
template <typename F>
inline F flush_tiny(F value) noexcept {
  return std::fabs(value) < F(kFlushThreshold) ? F(0) : value;
}

}  // namespace corvina::fx
