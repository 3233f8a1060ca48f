#pragma once
// The fast fade of a silenced voice: −60 dB in 3 ms, then the voice clears
// itself. Every model voice and every piano voice carries one.
#include <cmath>

namespace corvina::synth {

struct VoiceFade {
  float gain = 1.0f;
  float coefficient = coefficient_for(48000.0f);
  bool active = false;

  // exp(ln(0.001) / (0.003 · max(rate, 8000))); a non-finite rate counts 48000.
  static float coefficient_for(float rate) noexcept {
    if (!std::isfinite(rate)) rate = 48000.0f;
    if (rate < 8000.0f) rate = 8000.0f;
    return static_cast<float>(std::exp(std::log(0.001) / (0.003 * static_cast<double>(rate))));
  }

  // Audio thread; no alloc, no lock.
  void begin() noexcept { active = true; }
  void begin_from_full() noexcept {
    active = true;
    gain = 1.0f;
  }
  void clear() noexcept {
    active = false;
    gain = 1.0f;
  }
  // Scales one frame while fading. Returns true when the fade has just ended:
  // the caller then silences its voice (the fade is already cleared).
  bool apply(float& left, float& right) noexcept {
    if (!active) return false;
    left *= gain;
    right *= gain;
    gain *= coefficient;
    if (gain < 0.001f) {
      clear();
      return true;
    }
    return false;
  }
  bool apply(float& mono) noexcept {
    float unused = 0.0f;
    return apply(mono, unused);
  }
};

}  // namespace corvina::synth
