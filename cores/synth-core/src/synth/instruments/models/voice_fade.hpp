#pragma once
// The fast fade of a silenced voice: −60 dB in 3 ms, then the voice clears
// itself. Every model voice and every piano voice carries one.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "synth/envelope/model_envelope.hpp"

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

// The weight of the sound a restarted voice replaces, frame by frame, while
// the new note starts under it. A sounding voice's old sound goes from 1 to
// 0 over 3 ms along half a cosine period (0.5 + 0.5·cos(π·t / 3 ms)): that
// curve has no corner at its start, where the -60 dB fade would bend the
// sound at its steepest. A voice that was already fading out goes on
// fading at the voice fade's rate from where it was.
struct RestartFade {
  float weight = 0.0f;  // this frame's weight; 0 when nothing fades
  float cos_phase = 1.0f, sin_phase = 0.0f;
  std::uint32_t frames_left = 0;  // of the half cosine; 0 while continuing a voice fade
  float fade_coefficient = VoiceFade::coefficient_for(48000.0f);
  float cos_step = 1.0f, sin_step = 0.0f;
  std::uint32_t frames = 1;

  // Control thread. 3 ms at max(rate, 8000) (non-finite 48000), at least 1 frame.
  static RestartFade for_rate(float rate) noexcept {
    if (!std::isfinite(rate)) rate = 48000.0f;
    if (rate < 8000.0f) rate = 8000.0f;
    RestartFade f;
    f.frames = static_cast<std::uint32_t>(std::lround(0.003 * static_cast<double>(rate)));
    if (f.frames < 1) f.frames = 1;
    const double step = 3.14159265358979323846 / static_cast<double>(f.frames);
    f.cos_step = static_cast<float>(std::cos(step));
    f.sin_step = static_cast<float>(std::sin(step));
    f.fade_coefficient = VoiceFade::coefficient_for(rate);
    return f;
  }

  // Audio thread; no alloc, no lock.
  bool active() const noexcept { return weight > 0.0f; }
  void stop() noexcept { weight = 0.0f; }
  // `fading`: the old sound was fading out with gain `fade_gain`.
  void begin(bool fading, float fade_gain) noexcept {
    if (fading) {
      weight = fade_gain;
      frames_left = 0;
      return;
    }
    weight = 1.0f;
    cos_phase = 1.0f;
    sin_phase = 0.0f;
    frames_left = frames;
  }
  // This frame's weight, then one frame on.
  float take() noexcept {
    const float now = weight;
    if (frames_left == 0) {
      weight *= fade_coefficient;
      if (weight < 0.001f) weight = 0.0f;
      return now;
    }
    const float c = cos_phase * cos_step - sin_phase * sin_step;
    sin_phase = sin_phase * cos_step + cos_phase * sin_step;
    cos_phase = c;
    weight = --frames_left == 0 ? 0.0f : 0.5f + 0.5f * cos_phase;
    return now;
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
