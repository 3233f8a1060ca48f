#pragma once
// Two shape oscillators with octave, detune and level, a shared sine
// vibrato and white noise, through a state-variable lowpass whose cutoff
// follows a filter envelope, the key and the velocity, under an amplitude
// envelope.
#include <cstdint>

#include "synth/noise/generators.hpp"

#include "filter/svf.hpp"
#include "synth/envelope/model_envelope.hpp"
#include "synth/instruments/models/bandlimited_oscillator.hpp"
#include "synth/instruments/models/fast_sine.hpp"
#include "synth/instruments/models/model_frame.hpp"
#include "synth/instruments/models/sine_kernels.hpp"
#include "synth/instruments/models/subtractive_settings.hpp"
#include "synth/instruments/models/voice_fade.hpp"

namespace corvina::synth {

class SubtractiveVoice {
 public:
  // Control thread. `settings` already clean for the rate.
  SubtractiveVoice(std::size_t index, const SubtractiveSettings& settings, float rate) noexcept;

  // Audio thread; no alloc, no lock.
  bool sounding() const noexcept { return !amp_env_.idle(); }
  bool released() const noexcept { return amp_env_.in_release(); }
  void start(std::uint8_t key, float cents, float velocity) noexcept;
  void release() noexcept;
  void begin_fade() noexcept { fade_.begin(); }
  void reset() noexcept;
  void apply_settings(const SubtractiveSettings& settings) noexcept;
  void render(float* left, float* right, std::size_t frames) noexcept;

  const filter::Svf32& filter() const noexcept { return filter_; }
  const BandlimitedOscillator& oscillator(std::size_t i) const noexcept { return i == 0 ? osc1_ : osc2_; }
  std::uint32_t noise_seed() const noexcept { return noise_.identity; }
  std::uint32_t noise_state() const noexcept { return noise_.state; }
  const ModelEnvelope& amplitude_envelope() const noexcept { return amp_env_; }

  // Control thread. Every path renders the same bits; false (and no change)
  // when this host cannot run it.
  bool use_kernel_path(KernelPath path) noexcept;
  KernelPath kernel_path() const noexcept { return kernel_path_; }

 private:
  void configure_envelopes() noexcept;
  void silence() noexcept;
  static constexpr std::size_t kRenderSpan = 64;

  // Renders up to `frames` ≤ kRenderSpan frames; returns how many sounded.
  std::size_t render_span(float* left, float* right, std::size_t frames) noexcept;
  void hold_pitch(BandlimitedOscillator& osc, float& last_note, std::int8_t octave, float detune) noexcept;
  void tune_filter(const float* level, std::size_t n, float* a1, float* a2, float* a3) noexcept;
  // NaN never compares equal, so the next frame recomputes.
  void forget_pitch_cache() noexcept {
    osc1_note_ = osc2_note_ = cutoff_octaves_ = __builtin_nanf("");
  }

  ModelEnvelope filter_env_{};
  ModelEnvelope amp_env_{};
  filter::Svf32 filter_{};
  WhiteNoiseNode noise_{};
  float note_ = 60.0f;
  float velocity_ = 0.0f;
  float voice_gain_ = 0.0f;
  VoiceFade fade_{};
  BandlimitedOscillator osc1_{};
  BandlimitedOscillator osc2_{};
  SubtractiveSettings settings_{};
  float rate_;
  float vibrato_phase_ = 0.0f;
  float vibrato_increment_ = 0.0f;
  // Last oscillator notes and cutoff octaves, with what they gave.
  float osc1_note_ = __builtin_nanf("");
  float osc2_note_ = __builtin_nanf("");
  float cutoff_octaves_ = __builtin_nanf("");
  float cutoff_ = 0.0f;
  KernelPath kernel_path_ = default_kernel_path();
};

class SubtractiveInstrument final : public ModelFrame<SubtractiveVoice, SubtractiveSettings> {
 public:
  // Control thread; may allocate.
  SubtractiveInstrument(std::uint64_t polyphony, const SubtractiveSettings& settings, float rate);

 protected:
  SubtractiveSettings sanitize(const SubtractiveSettings& record) const override {
    return synth_model::clamp_settings_for_rate(record, sample_rate());
  }
};

}  // namespace corvina::synth
