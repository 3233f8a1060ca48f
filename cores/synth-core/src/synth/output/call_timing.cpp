/*
 * Turns the measured length of one render call and its frame count into whole-microsecond figures
 * and an overrun flag.
 */
#include "synth/output/call_timing.hpp"

#include <cmath>
#include <limits>

#include "sync/saturating.hpp"

namespace corvina::synth {

CallTiming call_timing(std::chrono::nanoseconds elapsed, std::uint64_t frames, float sample_rate) noexcept {
  CallTiming t;
  const std::int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
  t.elapsed_us = sync::sat_cast<std::uint32_t>(ns / 1000);
  // std::round rounds halves away from zero; NaN and infinities saturate.
  const double period = std::round(static_cast<double>(frames) * 1'000'000.0 / static_cast<double>(sample_rate));
  // 512 frames at 48000 Hz last 10666.67 us and are stored as 10667.
  t.period_us = sync::sat_cast<std::uint32_t>(period);
  t.overrun = frames != 0 && t.period_us < t.elapsed_us;
  return t;
}

}  // namespace corvina::synth
