#pragma once
// The fast fade of a silenced voice: −60 dB in 3 ms, then the voice clears
// itself. Every model voice and every piano voice carries one.
#include <cmath>
#include <cstddef>

#include "synth/instruments/models/model_envelope.hpp"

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
  // The gains of up to n frames (1 while no fade runs); n is cut to the
  // frame on which the fade ends, and then true is returned.
  bool run(float* gains, std::size_t& n) noexcept {
    if (!active) {
      for (std::size_t i = 0; i < n; ++i) gains[i] = 1.0f;
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      float g = 1.0f;  // multiplying by 1 keeps every bit
      const bool ended = apply(g);
      gains[i] = g;
      if (ended) {
        n = i + 1;
        return true;
      }
    }
    return false;
  }
};

// Up to `frames` frames of a voice's envelope levels and fade gains, as far
// as a frame-by-frame loop would go: a frame sounds while the envelope is not
// idle at its start, and the fade's end is the last. A span the fade cuts
// short runs the envelope again from where it stood, so that it moves no
// further. Returns the frames that sound; `faded_out` when the fade ended.
inline std::size_t run_voice_span(ModelEnvelope& envelope, VoiceFade& fade, float* levels, float* gains,
                                  std::size_t frames, bool& faded_out) noexcept {
  const ModelEnvelope at_start = envelope;
  const std::size_t sounding = envelope.run(levels, frames);
  std::size_t n = sounding;
  faded_out = fade.run(gains, n);
  if (n < sounding) {
    envelope = at_start;
    envelope.run(levels, n);
  }
  return n;
}

}  // namespace corvina::synth
