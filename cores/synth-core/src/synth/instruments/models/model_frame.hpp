#pragma once
// The frame every polyphonic model is built on: a voice pool, two 256-frame
// scratch buffers, the sanitised settings and a 15 ms output gain smoother.
// A model supplies a settings record and a voice type:
//
//   struct Settings {                     // trivially copyable
//     static constexpr SettingsKind kKind;
//     float gain;                          // output gain 0..4
//     Settings sanitized() const;
//   };
//   struct Voice {                         // a PoolVoice
//     Voice(const Settings&, float rate);  // or built by the model's maker
//     void apply_settings(const Settings&);
//     void render(float* left, float* right, std::size_t frames);  // adds
//   };
//
// Render path: render → chunks of ≤ 256 → every sounding voice adds into the
// scratch pair → the gain smoother scales the scratch into the caller's spans.
#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "fx/smoother.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/voice/voice_pool.hpp"

namespace corvina::synth {

inline constexpr std::size_t kModelChunkFrames = 256;
inline constexpr std::uint64_t kMaxModelVoices = 64;

// Non-finite → 48000, else at least 8000.
inline float model_rate(float rate) noexcept {
  if (!std::isfinite(rate)) return 48000.0f;
  return rate < 8000.0f ? 8000.0f : rate;
}

// 0 → 1, else at most 64.
inline std::size_t model_voice_count(std::uint64_t polyphony) noexcept {
  if (polyphony == 0) return 1;
  return static_cast<std::size_t>(std::min(polyphony, kMaxModelVoices));
}

// 1 − exp(−1 / (0.015 · max(rate, 1))): a 15 ms time constant, or a jump when
// that many frames round to nothing.
inline float output_gain_coefficient(float rate) noexcept {
  const float frames = 0.015f * std::max(rate, 1.0f);
  if (!(frames > 1.1920929e-7f)) return 1.0f;
  return 1.0f - std::exp(-1.0f / frames);
}

// True when a frame of the output gain's law, current += (target − current)
// · coefficient, leaves the gain as it is (a finite, non-negative current at
// its target), so a chunk can be scaled by one constant with the same bits.
inline bool output_gain_settled(const fx::OnePoleSmoother32& gain) noexcept {
  return gain.current == gain.target && !std::signbit(gain.current) && std::isfinite(gain.current) &&
         std::isfinite(gain.coefficient);
}

template <typename S>
concept ModelSettings = std::is_trivially_copyable_v<S> && requires(const S s) {
  { S::kKind } -> std::convertible_to<SettingsKind>;
  { s.gain } -> std::convertible_to<float>;
};

template <typename V, typename S>
concept ModelVoice = PoolVoice<V> && requires(V v, const S s, float* out, std::size_t n) {
  v.apply_settings(s);
  v.render(out, out, n);
};

template <typename Voice, ModelSettings Settings>
  requires ModelVoice<Voice, Settings>
class ModelFrame : public Instrument {
 public:
  // Control thread; may allocate. Builds every voice up front.
  ModelFrame(std::uint64_t polyphony, const Settings& settings, float rate)
    requires requires { settings.sanitized(); }
      : ModelFrame(polyphony, settings.sanitized(), rate,
                   [](std::size_t, const Settings& s, float r) { return Voice(s, r); }) {}

  // ---- playing surface (audio thread; no alloc, no lock) ----

  void note_on(std::uint8_t key, float cents, float velocity) override {
    key = std::min<std::uint8_t>(key, 127);
    if (velocity_byte(velocity) == 0) {
      pool_.note_off(key);
      return;
    }
    pool_.note_on(key, cents, velocity);
  }
  void note_off(std::uint8_t key) override { pool_.note_off(std::min<std::uint8_t>(key, 127)); }
  void release_all() override { pool_.release_all(); }
  void silence_all() override { pool_.silence_all(); }

  void apply_settings(const InstrumentSettings& message) override {
    auto record = message.record<Settings>(Settings::kKind);
    if (!record) return;
    const Settings next = sanitize(*record);
    if (std::isfinite(next.gain)) gain_.target = next.gain;
    for (auto& voice : pool_.voices()) voice.apply_settings(next);
    settings_ = next;
  }

  void render(std::span<float> left, std::span<float> right) override {
    const std::size_t n = std::min(left.size(), right.size());
    if (n == 0) return;
    if (pool_.is_idle()) {
      gain_.advance(n);
      return;
    }
    if (output_gain_settled(gain_)) {
      const float g = gain_.current;
      render_chunks(n, [&](std::size_t j, std::size_t i) {
        left[i] += scratch_left_[j] * g;
        right[i] += scratch_right_[j] * g;
      });
      return;
    }
    render_chunks(n, [&](std::size_t j, std::size_t i) {
      gain_.current += (gain_.target - gain_.current) * gain_.coefficient;
      left[i] += scratch_left_[j] * gain_.current;
      right[i] += scratch_right_[j] * gain_.current;
    });
  }

  bool is_idle() const override { return pool_.is_idle(); }
  std::uint64_t active_voice_count() const override { return pool_.active_voice_count(); }
  bool key_sounding(std::uint8_t key) const override { return pool_.key_sounding(std::min<std::uint8_t>(key, 127)); }
  bool retrigger_reuses_voice() const override { return pool_.retrigger_reuses_voice(); }

  void reset() override {
    pool_.reset();
    if (std::isfinite(settings_.gain)) {
      gain_.current = settings_.gain;
      gain_.target = settings_.gain;
    }
  }

  // ---- inspection (owner thread) ----
  const Settings& settings() const noexcept { return settings_; }
  float sample_rate() const noexcept { return rate_; }
  const fx::OnePoleSmoother32& output_gain() const noexcept { return gain_; }
  VoicePool<Voice>& pool() noexcept { return pool_; }
  const VoicePool<Voice>& pool() const noexcept { return pool_; }

 protected:
  // Control thread; may allocate. `sanitized` is already clean; make(index,
  // settings, rate) builds voice `index`.
  template <typename Make>
  ModelFrame(std::uint64_t polyphony, const Settings& sanitized, float rate, Make&& make)
      : rate_(model_rate(rate)), settings_(sanitized), pool_(build_voices(polyphony, make), false) {
    gain_.current = settings_.gain;
    gain_.target = settings_.gain;
    gain_.coefficient = output_gain_coefficient(rate_);
  }

  // A settings message's record made clean by the model's rules.
  virtual Settings sanitize(const Settings& record) const {
    if constexpr (requires { record.sanitized(); }) {
      return record.sanitized();
    } else {
      return record;
    }
  }

  // Cuts n frames into chunks of at most 256; for each, the sounding voices
  // fill the scratch pair and mix(j, i) takes scratch frame j into output
  // frame i.
  template <typename Mix>
  void render_chunks(std::size_t n, Mix&& mix) noexcept {
    for (std::size_t done = 0; done < n;) {
      const std::size_t c = std::min(n - done, kModelChunkFrames);
      std::fill_n(scratch_left_.begin(), c, 0.0f);
      std::fill_n(scratch_right_.begin(), c, 0.0f);
      render_voices(c);
      for (std::size_t j = 0; j < c; ++j) mix(j, done + j);
      done += c;
    }
  }

  // Every voice sounding at the chunk's start adds c frames into the scratch
  // pair, in pool order. A model may work on several voices at once, as long
  // as they add in this order.
  virtual void render_voices(std::size_t c) noexcept {
    for (auto& voice : pool_.voices()) {
      if (voice.sounding()) voice.render(scratch_left_.data(), scratch_right_.data(), c);
    }
  }

  template <typename Make>
  std::vector<Voice> build_voices(std::uint64_t polyphony, Make& make) const {
    std::vector<Voice> voices;
    const std::size_t n = model_voice_count(polyphony);
    voices.reserve(n);
    for (std::size_t i = 0; i < n; ++i) voices.push_back(make(i, settings_, rate_));
    return voices;
  }

  float rate_;
  Settings settings_;
  VoicePool<Voice> pool_;
  std::array<float, kModelChunkFrames> scratch_left_{};
  std::array<float, kModelChunkFrames> scratch_right_{};
  fx::OnePoleSmoother32 gain_{};
};

}  // namespace corvina::synth
