#pragma once
// One stereo sample across the keyboard: every voice reads the shared
// sample at a speed set by the key's distance from the root key, with a
// Catmull-Rom read, an optional sustain loop and the model envelope.
#include <cstdint>

#include "synth/envelope/model_envelope.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/instruments/models/model_frame.hpp"
#include "synth/instruments/models/voice_fade.hpp"
#include "synth/sample/prepared_sample.hpp"

namespace corvina::synth {

struct SamplerSettings {
  static constexpr SettingsKind kKind = SettingsKind::Sampler;

  float attack_ms = 5.0f;
  float decay_ms = 150.0f;
  float sustain = 0.7f;
  float release_ms = 250.0f;
  float tune_cents = 0.0f;
  std::uint32_t loop_start = 0;
  std::uint32_t loop_end = 0;
  float gain = 1.0f;
  std::uint8_t root_key = 60;
  bool looping = false;

  // For a sample of `frames` frames: the table's ranges; a loop that does
  // not fit (end past the sample, or not more than 8 frames long) becomes
  // the whole sample.
  SamplerSettings sanitized(std::uint64_t frames) const noexcept;
};
static_assert(std::is_trivially_copyable_v<SamplerSettings>);

class SamplerVoice {
 public:
  // Control thread; may allocate. Takes its own reference to the sample.
  SamplerVoice(SharedPreparedSample sample, const SamplerSettings& settings, float rate);

  // Audio thread; no alloc, no lock.
  bool sounding() const noexcept { return !envelope_.idle() || tail_.fade.active() || residue_.active(); }
  bool released() const noexcept { return envelope_.in_release(); }
  void start(std::uint8_t key, float cents, float velocity) noexcept;
  void release() noexcept { envelope_.release(); }
  void begin_fade() noexcept { fade_.begin(); }
  void reset() noexcept;
  void apply_settings(const SamplerSettings& settings) noexcept;
  void render(float* left, float* right, std::size_t frames) noexcept;

  double step() const noexcept { return step_; }
  double position() const noexcept { return position_; }
  bool finished() const noexcept { return finished_; }
  const ModelEnvelope& envelope() const noexcept { return envelope_; }
  // Whether a sound a restart replaced is still fading out.
  bool tail_sounding() const noexcept { return tail_.fade.active() || residue_.active(); }

 private:
  // The sound a restart replaced: the sample read on from where it was, at
  // its step and at the envelope and velocity gain it last had, fading out
  // over 3 ms while the new note plays from its first frame. A restart
  // within that fade renders the rest of it into the residue.
  struct Tail {
    double position = 0.0;
    double step = 1.0;
    float gain = 0.0f;
    RestartFade fade{};
  };

  double step_for(float note) const noexcept;
  // Reads the frame at `position`, then advances it by `step`; a loop wraps
  // it. True when a sample without a loop has just been played to its end.
  bool read_frame(double& position, double step, float& left, float& right) const noexcept;
  void silence() noexcept;
  // Adds the tail's next frame and moves it on.
  void tail_frame(float& left, float& right) noexcept;

  double base_step_;
  double position_ = 0.0;
  double step_ = 1.0;
  SharedPreparedSample sample_;
  ModelEnvelope envelope_{};
  float note_;
  float voice_gain_ = 0.0f;
  VoiceFade fade_{};
  SamplerSettings settings_;
  bool finished_ = false;
  Tail tail_{};
  FadeResidue residue_;
};

class SamplerInstrument final : public ModelFrame<SamplerVoice, SamplerSettings> {
 public:
  // Control thread; may allocate. `sample` must be present.
  SamplerInstrument(std::uint64_t polyphony, SharedPreparedSample sample, const SamplerSettings& settings, float rate);

  const SharedPreparedSample& sample() const noexcept { return sample_; }

 protected:
  SamplerSettings sanitize(const SamplerSettings& record) const override {
    return record.sanitized(sample_->frame_count());
  }

 private:
  SharedPreparedSample sample_;
};

}  // namespace corvina::synth
