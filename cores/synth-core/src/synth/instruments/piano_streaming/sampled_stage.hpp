#pragma once
// The output stages the sampled piano voices share (streamed and resident):
// a one-pole low-pass whose cutoff follows velocity and tone, the fixed-shape
// envelope, and a mid/side stage for stereo width and key panning.
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "synth/envelope/model_envelope.hpp"
#include "synth/instruments/piano/piano_settings.hpp"

namespace corvina::synth {

// Non-finite → 48000, else at least 8000.
inline float sampled_voice_rate(float rate) noexcept {
  if (!std::isfinite(rate)) return 48000.0f;
  return rate < 8000.0f ? 8000.0f : rate;
}

// Source frames per output frame for `cents` away from the sample's pitch:
// non-finite 0, clamped to -9600..9600, then rate ratio x 2^(c / 1200).
inline double sampled_increment(float cents, std::uint32_t source_rate, float voice_rate) noexcept {
  if (!std::isfinite(cents)) cents = 0.0f;
  if (cents < -9600.0f) cents = -9600.0f;
  if (cents > 9600.0f) cents = 9600.0f;
  return static_cast<double>(source_rate) / static_cast<double>(voice_rate) * std::exp2(static_cast<double>(cents) / 1200.0);
}

struct SampledVoiceStage {
  ModelEnvelope envelope{};
  float rate = 48000.0f;
  float filter_left = 0.0f;
  float filter_right = 0.0f;
  // Per note: 1 - r of the low-pass, and the two pan factors.
  float filter_step = 1.0f;
  float pan_left = 1.0f;
  float pan_right = 1.0f;
  float width = 0.72f;

  // Control or audio thread; no alloc. Attack 0.5 ms, decay 1 ms, sustain 1,
  // release from the settings (non-finite 250, clamped 2..30000).
  void configure(float voice_rate, const PianoSettings& settings) noexcept {
    rate = voice_rate;
    float release = std::isfinite(settings.release_ms) ? settings.release_ms : 250.0f;
    envelope.configure(rate, 0.5f, 1.0f, 1.0f, release);
  }

  // Audio thread; no alloc, no lock. The per-note constants: cutoff =
  // 1200 + 18000 x clamp((0.72 + 0.28 g) x tone, 0, 1) Hz with r =
  // exp(-2 pi cutoff / rate); p = (key - 64) / 64 x 0.28 x width, pan factors
  // sqrt(max(0.1, 1 -+ p)) (a non-finite argument counts 0.1).
  void note(float velocity_gain, std::uint8_t key, const PianoSettings& settings) noexcept {
    float o = (0.72f + 0.28f * velocity_gain) * settings.tone;
    if (!(o >= 0.0f)) o = 0.0f;
    if (o > 1.0f) o = 1.0f;
    const float cutoff = 1200.0f + 18000.0f * o;
    const float r = std::exp(-2.0f * static_cast<float>(M_PI) * cutoff / rate);
    filter_step = 1.0f - r;
    width = settings.width;
    const float p = (static_cast<float>(key) - 64.0f) / 64.0f * 0.28f * width;
    auto factor = [](float x) {
      if (!std::isfinite(x) || x < 0.1f) x = 0.1f;
      return std::sqrt(x);
    };
    pan_left = factor(1.0f - p);
    pan_right = factor(1.0f + p);
  }

  // One step of the low-pass: y + (1 - r)(x - y). Every caller steps it
  // through here, on the stage or on copies of its state in registers.
  static float low_pass(float y, float step, float x) noexcept { return y + step * (x - y); }
  void filter(float x_left, float x_right) noexcept {
    filter_left = low_pass(filter_left, filter_step, x_left);
    filter_right = low_pass(filter_right, filter_step, x_right);
  }

  void clear_filter() noexcept {
    filter_left = 0.0f;
    filter_right = 0.0f;
  }

  // A sustain that has arrived: the envelope gives the same level on every
  // frame until the note is released.
  bool sustain_settled() const noexcept { return sustain_settled(envelope); }
  static bool sustain_settled(const ModelEnvelope& e) noexcept {
    return e.stage == EnvelopeStage::Sustain && e.level == e.sustain;
  }
  float settled_level() const noexcept {
    return envelope.level > 1.0f ? 1.0f : (envelope.level < 0.0f ? 0.0f : envelope.level);
  }

  // Audio thread. The stereo stage at gain g over the filtered frame (l, r).
  void place(float l, float r, float g, float& out_left, float& out_right) const noexcept {
    const float m = (l + r) * 0.5f;
    const float s = (l - r) * 0.5f * width;
    out_left = g * (m + s) * pan_left;
    out_right = g * (m - s) * pan_right;
  }

  // Audio thread; no alloc, no lock. place() over n filtered frames at one
  // gain, each result added into left[k] and right[k]: four frames at a
  // time where SSE2 is there, with place()'s operations in its order, so
  // every frame has the bits place() gives it.
  void place_add(const float* l, const float* r, std::size_t n, float g, float* left, float* right) const noexcept {
    place_add_span(l, r, n, nullptr, g, nullptr, left, right);
  }
  // The same with gain g[k] for frame k, each result then scaled by fade[k]
  // when `fade` is given.
  void place_add_each(const float* l, const float* r, std::size_t n, const float* g, const float* fade, float* left,
                      float* right) const noexcept {
    place_add_span(l, r, n, g, 0.0f, fade, left, right);
  }

  // Audio thread. One frame through the low-pass, the envelope and the
  // stereo stage. `release_ended` tells the caller to stop its stream.
  void process(float x_left, float x_right, float layer_gain, float velocity_gain, float& out_left, float& out_right,
               bool& release_ended) noexcept {
    filter(x_left, x_right);
    const bool was_releasing = envelope.stage == EnvelopeStage::Release;
    // A settled sustain stays exactly where it is (level + (s - level) x c
    // with level == s); skipping the step keeps it off the frame's critical
    // path without changing a bit of the output.
    const float e0 = sustain_settled() ? settled_level() : envelope.next_level();
    release_ended = was_releasing && envelope.stage == EnvelopeStage::Idle;
    const float e = release_ended ? 0.0f : e0;
    place(filter_left, filter_right, layer_gain * velocity_gain * e, out_left, out_right);
  }

 private:
  // Frame k's gain is each[k] when `each` is given, else `one`.
  void place_add_span(const float* l, const float* r, std::size_t n, const float* each, float one, const float* fade,
                      float* left, float* right) const noexcept {
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 w = _mm_set1_ps(width);
    const __m128 pl = _mm_set1_ps(pan_left);
    const __m128 pr = _mm_set1_ps(pan_right);
    const __m128 constant = _mm_set1_ps(one);
    for (; k + 4 <= n; k += 4) {
      const __m128 a = _mm_loadu_ps(l + k);
      const __m128 b = _mm_loadu_ps(r + k);
      const __m128 gain = each ? _mm_loadu_ps(each + k) : constant;
      const __m128 m = _mm_mul_ps(_mm_add_ps(a, b), half);
      const __m128 side = _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(a, b), half), w);
      __m128 out_left = _mm_mul_ps(_mm_mul_ps(gain, _mm_add_ps(m, side)), pl);
      __m128 out_right = _mm_mul_ps(_mm_mul_ps(gain, _mm_sub_ps(m, side)), pr);
      if (fade) {
        const __m128 f = _mm_loadu_ps(fade + k);
        out_left = _mm_mul_ps(out_left, f);
        out_right = _mm_mul_ps(out_right, f);
      }
      _mm_storeu_ps(left + k, _mm_add_ps(_mm_loadu_ps(left + k), out_left));
      _mm_storeu_ps(right + k, _mm_add_ps(_mm_loadu_ps(right + k), out_right));
    }
#endif
    for (; k < n; ++k) {
      float out_left, out_right;
      place(l[k], r[k], each ? each[k] : one, out_left, out_right);
      if (fade) {
        out_left *= fade[k];
        out_right *= fade[k];
      }
      left[k] += out_left;
      right[k] += out_right;
    }
  }
};

}  // namespace corvina::synth
