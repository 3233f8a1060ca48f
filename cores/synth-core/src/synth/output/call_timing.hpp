#pragma once
// Timing figures of one render call, as the telemetry stores them.
#include <chrono>
#include <cstdint>

namespace corvina::synth {

struct CallTiming {
  std::uint32_t elapsed_us = 0;
  std::uint32_t period_us = 0;
  bool overrun = false;
};

// The elapsed time truncated to whole microseconds and saturated; the block
// period round(frames x 1e6 / rate), halves away from zero, clamped to u32.
// An overrun is a period shorter than the call took. A call of no frames has
// no period to miss and is never an overrun (however long it took).
CallTiming call_timing(std::chrono::nanoseconds elapsed, std::uint64_t frames, float sample_rate) noexcept;

}  // namespace corvina::synth
