#pragma once
#include <cmath>
#include <cstdint>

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

namespace corvina::fx {

// Ring positions without a division (the audio path steps several rings per
// frame). `pos` and `back` are below `n`.
// audio thread; no alloc, no lock
inline std::uint64_t ring_next(std::uint64_t pos, std::uint64_t n) noexcept { return pos + 1 == n ? 0 : pos + 1; }
inline std::uint64_t ring_back(std::uint64_t pos, std::uint64_t back, std::uint64_t n) noexcept {
  return pos >= back ? pos - back : pos + n - back;
}

}  // namespace corvina::fx
