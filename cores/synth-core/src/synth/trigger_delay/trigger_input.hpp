#pragma once
// How the trigger delay and the value nodes read their inputs: the Schmitt
// trigger (high at t + w/2, low below t − w/2, in either signal precision)
// and a control read as a byte. Audio thread; no alloc, no lock.
#include <cstdint>

namespace corvina::synth {

struct LevelDetector {
  bool high = false;
  // Returns +1 on a rising edge, −1 on a falling edge, 0 otherwise.
  template <class F>
  int step(F value, float threshold, float half_width) noexcept {
    const F t = static_cast<F>(threshold), h = static_cast<F>(half_width);
    if (high) {
      if (value < t - h) {
        high = false;
        return -1;
      }
      return 0;
    }
    if (value >= t + h) {
      high = true;
      return 1;
    }
    return 0;
  }
};

// A control read as a byte: max(0, v) capped at 255, truncated; NaN gives 0.
template <class C>
std::uint8_t control_byte(C value) noexcept {
  if (!(value > C(0))) return 0;
  return value >= C(255) ? 255 : static_cast<std::uint8_t>(value);
}

}  // namespace corvina::synth
