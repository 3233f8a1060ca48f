#pragma once
// The fast fade of a silenced voice: −60 dB in 3 ms, then the voice clears
// itself. Every model voice and every piano voice carries one.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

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
// fading at the voice fade's rate from where it was. A sound with fewer
// frames left than that fades along a shorter half cosine, so that it has
// faded out before its frames end.
struct RestartFade {
  float weight = 0.0f;  // this frame's weight; 0 when nothing fades
  float scale = 1.0f;   // the half cosine's height
  float cos_phase = 1.0f, sin_phase = 0.0f;
  float cos_step = 1.0f, sin_step = 0.0f;  // of the half cosine under way
  std::uint32_t frames_left = 0;  // of the half cosine; 0 while continuing a voice fade
  float fade_coefficient = VoiceFade::coefficient_for(48000.0f);
  float full_cos_step = 1.0f, full_sin_step = 0.0f;
  std::uint32_t frames = 1;

  // Control thread. 3 ms at max(rate, 8000) (non-finite 48000), at least 1 frame.
  static RestartFade for_rate(float rate) noexcept {
    if (!std::isfinite(rate)) rate = 48000.0f;
    if (rate < 8000.0f) rate = 8000.0f;
    RestartFade f;
    f.frames = static_cast<std::uint32_t>(std::lround(0.003 * static_cast<double>(rate)));
    if (f.frames < 1) f.frames = 1;
    half_cosine_steps(f.frames, f.full_cos_step, f.full_sin_step);
    f.cos_step = f.full_cos_step;
    f.sin_step = f.full_sin_step;
    f.fade_coefficient = VoiceFade::coefficient_for(rate);
    return f;
  }

  // Audio thread; no alloc, no lock.
  bool active() const noexcept { return weight > 0.0f; }
  void stop() noexcept { weight = 0.0f; }
  // `fading`: the old sound was fading out with gain `fade_gain`.
  void begin(bool fading, float fade_gain) noexcept { begin_within(fading, fade_gain, UINT32_MAX); }
  // The same for a sound that has `at_most` frames left: the fade takes
  // none after them (none at all when there are none).
  void begin_within(bool fading, float fade_gain, std::uint32_t at_most) noexcept {
    if (at_most == 0) {
      stop();
      return;
    }
    if (fading && continuing_frames(fade_gain, at_most) <= at_most) {
      weight = fade_gain;
      frames_left = 0;
      return;
    }
    const std::uint32_t n = at_most < frames ? at_most : frames;
    if (n == frames && !fading) {
      cos_step = full_cos_step;
      sin_step = full_sin_step;
    } else {
      half_cosine_steps(n, cos_step, sin_step);
    }
    scale = fading ? fade_gain : 1.0f;
    weight = scale;
    cos_phase = 1.0f;
    sin_phase = 0.0f;
    frames_left = n;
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
    weight = --frames_left == 0 ? 0.0f : scale * (0.5f + 0.5f * cos_phase);
    return now;
  }
  // The most frames a fade begun at `rate` weighs (the voice fade's
  // continuation from full gain, or the half cosine).
  static std::uint32_t longest(float rate) noexcept {
    const RestartFade f = for_rate(rate);
    const std::uint32_t continuing = f.continuing_frames(1.0f, UINT32_MAX);
    return continuing > f.frames ? continuing : f.frames;
  }

 private:
  static void half_cosine_steps(std::uint32_t n, float& c, float& s) noexcept {
    const double step = 3.14159265358979323846 / static_cast<double>(n);
    c = static_cast<float>(std::cos(step));
    s = static_cast<float>(std::sin(step));
  }
  // Frames the voice fade's continuation from `gain` weighs, counted up to
  // one past `limit`.
  std::uint32_t continuing_frames(float gain, std::uint32_t limit) const noexcept {
    std::uint32_t n = 0;
    for (float w = gain; w > 0.0f && n <= limit; ++n) {
      w *= fade_coefficient;
      if (w < 0.001f) w = 0.0f;
    }
    return n;
  }
};

// What the fades a voice has begun still have to play, rendered ahead. A
// voice taken again before the sound it last handed over has faded renders
// the rest of that fade here, so that both sounds fade out instead of the
// older one stopping dead; it can be taken any number of times, as every
// fade it holds ends within one fade's length. Sized when the voice is
// built: stereo, or mono for the voices that play one channel.
class FadeResidue {
 public:
  FadeResidue() = default;
  // Control thread; allocates room for the longest fade at `rate`.
  FadeResidue(float rate, bool stereo)
      : left_(RestartFade::longest(rate), 0.0f), right_(stereo ? left_.size() : 0, 0.0f) {}

  // Audio thread; no alloc, no lock.
  bool active() const noexcept { return at_ < end_; }
  void clear() noexcept { at_ = end_ = 0; }

  struct Room {
    float* left;
    float* right;  // null when mono
    std::size_t frames;
  };
  // Room for one more fade: what is still to play moves to the front and
  // the rest is zeroed. The caller adds the fade into it from frame 0 on,
  // then calls end_fold with the frames it added.
  Room begin_fold() noexcept {
    const std::size_t left_over = end_ - at_;
    std::copy(left_.begin() + at_, left_.begin() + end_, left_.begin());
    std::fill(left_.begin() + left_over, left_.end(), 0.0f);
    if (!right_.empty()) {
      std::copy(right_.begin() + at_, right_.begin() + end_, right_.begin());
      std::fill(right_.begin() + left_over, right_.end(), 0.0f);
    }
    at_ = 0;
    end_ = left_over;
    return {left_.data(), right_.empty() ? nullptr : right_.data(), left_.size()};
  }
  void end_fold(std::size_t frames) noexcept {
    if (frames > left_.size()) frames = left_.size();
    if (frames > end_) end_ = frames;
  }
  // What is still to play scaled by the gains `fade` would give it, and
  // cut where that fade would have silenced the voice: a voice fading out
  // when it is taken again hands its fade on to what it still plays.
  void fade_by(VoiceFade fade) noexcept {
    for (std::size_t k = at_; k < end_; ++k) {
      float l = left_[k], r = right_.empty() ? 0.0f : right_[k];
      const bool ended = fade.apply(l, r);
      left_[k] = l;
      if (!right_.empty()) right_[k] = r;
      if (ended) {
        end_ = k + 1;
        return;
      }
    }
  }
  // Adds up to n frames into left (and right, when stereo) and moves on.
  void add_to(float* left, float* right, std::size_t n) noexcept {
    const std::size_t m = n < end_ - at_ ? n : end_ - at_;
    for (std::size_t k = 0; k < m; ++k) left[k] += left_[at_ + k];
    if (right && !right_.empty())
      for (std::size_t k = 0; k < m; ++k) right[k] += right_[at_ + k];
    at_ += m;
  }
  // The next frame's share, then one frame on (0 once it has ended).
  float next_mono() noexcept { return at_ < end_ ? left_[at_++] : 0.0f; }
  void add_next(float& left, float& right) noexcept {
    if (at_ >= end_) return;
    left += left_[at_];
    right += right_.empty() ? 0.0f : right_[at_];
    ++at_;
  }

 private:
  std::vector<float> left_;
  std::vector<float> right_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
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
