#pragma once
// Four-operator phase-modulation model: six fixed routings, an ADSR per
// operator, self-feedback on operator 3, per-operator velocity response.
// The electric-piano patch plays through it.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "synth/envelope/model_envelope.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/instruments/models/fm_kernels.hpp"
#include "synth/instruments/models/model_frame.hpp"
#include "synth/instruments/models/sine_kernels.hpp"
#include "synth/instruments/models/voice_fade.hpp"

namespace corvina::synth {

struct FmOperatorSettings {
  float attack_ms = 5.0f;
  float decay_ms = 150.0f;
  float sustain = 0.7f;
  float release_ms = 250.0f;
  float ratio = 1.0f;
  float detune_cents = 0.0f;
  float level = 1.0f;
  float velocity_sensitivity = 0.0f;
};

inline constexpr std::uint8_t kFmAlgorithmCount = 6;

struct FmSettings {
  static constexpr SettingsKind kKind = SettingsKind::Fm;

  std::array<FmOperatorSettings, 4> operators{};
  float feedback = 0.0f;
  float gain = 1.0f;
  std::uint8_t algorithm = 0;  // FmAlgorithm 0..5

  // Non-finite → default, then clamped; an algorithm outside 0..5 becomes 0
  // so that it can never index past the routing table.
  FmSettings sanitized() const noexcept;

  // The "classic-ep" patch: two two-operator stacks (algorithm 2), all
  // envelopes decaying to silence.
  static constexpr FmSettings classic_ep() noexcept {
    return {{{
                {1.0f, 1500.0f, 0.0f, 300.0f, 1.0f, 0.0f, 1.0f, 0.25f},
                {1.0f, 120.0f, 0.0f, 120.0f, 14.0f, 0.0f, 0.12f, 0.7f},
                {1.0f, 1800.0f, 0.0f, 300.0f, 1.0f, 4.0f, 0.8f, 0.25f},
                {1.0f, 400.0f, 0.0f, 200.0f, 1.0f, 0.0f, 0.35f, 0.7f},
            }},
            0.0f,
            1.0f,
            2};
  }
};
static_assert(std::is_trivially_copyable_v<FmSettings>);

// One routing row: mask k has bit j set when operator j modulates operator k.
struct FmAlgorithmRow {
  std::array<std::uint8_t, 4> modulation_masks;
  std::array<bool, 4> carriers;
};
const FmAlgorithmRow& fm_algorithm_row(std::uint8_t algorithm) noexcept;

class FmVoice;

inline constexpr std::size_t kFmRenderSpan = 256;

// One voice's span between its envelope pass and its operators; operator 3's
// output is filled in by the voice or, with the feedback of other voices, by
// the feedback lanes.
struct FmSpan {
  std::array<std::array<float, kFmRenderSpan>, 4> levels;
  std::array<float, kFmRenderSpan> fade;
  std::array<double, kFmRenderSpan> phase3;
  std::array<float, kFmRenderSpan> out3;
  std::size_t n = 0;
  bool faded_out = false;
};

class FmVoice {
 public:
  // Control thread; may allocate.
  FmVoice(const FmSettings& settings, float rate);

  // Audio thread; no alloc, no lock.
  bool sounding() const noexcept;
  bool released() const noexcept;
  void start(std::uint8_t key, float cents, float velocity) noexcept;
  void release() noexcept;
  void begin_fade() noexcept { fade_.begin(); }
  void reset() noexcept;
  void apply_settings(const FmSettings& settings) noexcept;
  void render(float* left, float* right, std::size_t frames) noexcept;
  // A span in three steps, as `render` does it: begin_span runs the envelopes,
  // the fade and operator 3's phases over up to kFmRenderSpan frames (and
  // operator 3 itself unless it feeds back); then, when feeds_back(), the
  // feedback chain fills span.out3 (feedback_lane, then end_feedback, or
  // run_feedback); finish_span runs operators 2..0 and adds the mix.
  std::size_t begin_span(FmSpan& span, std::size_t frames) noexcept;
  bool feeds_back() const noexcept { return feedback_amount_ / 2.0f != 0.0f; }
  FmFeedbackLane feedback_lane(FmSpan& span) const noexcept;
  void end_feedback(const FmFeedbackLane& lane) noexcept { feedback_history_ = {lane.history0, lane.history1}; }
  void run_feedback(FmSpan& span) noexcept;
  void finish_span(const FmSpan& span, float* left, float* right) noexcept;

  // Tests: false (and no change) when this host cannot run `path`.
  bool use_kernel_path(KernelPath path) noexcept;
  KernelPath kernel_path() const noexcept { return kernel_path_; }

  const std::array<ModelEnvelope, 4>& envelopes() const noexcept { return envelopes_; }
  const std::array<double, 4>& phases() const noexcept { return phase_; }
  const std::array<double, 4>& increments() const noexcept { return increment_; }
  const std::array<float, 4>& amplitudes() const noexcept { return amplitude_; }
  float carrier_normalisation() const noexcept { return carrier_normalisation_; }
  const VoiceFade& fade() const noexcept { return fade_; }
  // Whether a sound a restart replaced is still crossfading out.
  bool crossfading() const noexcept { return restart_.fade.active() || residue_.active(); }

 private:
  // The sound a restart replaced: its operators run on at their own
  // frequencies and the levels they had, while the new note rises under
  // them: over 3 ms the old sound keeps the restart fade's weight and the
  // new one the rest, so that neither a softer velocity nor another key
  // moves a level in one frame. A restart within that crossfade renders
  // the rest of it into the residue and hands on the new sound at the
  // weight it had.
  struct Restart {
    std::array<double, 4> phase{};
    std::array<double, 4> increment{};
    std::array<float, 4> level{};  // envelope level x amplitude
    std::array<float, 2> feedback_history{};
    float feedback = 0.0f;  // half the feedback amount
    float gain = 0.0f;      // carrier normalisation x voice gain x the weight heard
    RestartFade fade{};
  };
  void begin_crossfade() noexcept;
  // One frame of the old sound, before its weight, then one frame on.
  float old_frame() noexcept;
  // The new sound of n frames, s[i], crossfaded with the old sound, and
  // what the residue still plays added.
  void crossfade(float* s, std::size_t n) noexcept;
  void end_crossfade() noexcept {
    restart_.fade.stop();
    residue_.clear();
  }

  template <std::uint8_t Algorithm>
  void finish_span(const FmSpan& span, float* left, float* right) noexcept;
  void recompute_pitch_and_levels() noexcept;
  void silence() noexcept;

  std::array<double, 4> phase_{};
  std::array<double, 4> increment_{};
  std::array<ModelEnvelope, 4> envelopes_{};
  std::array<float, 4> amplitude_{};
  std::array<float, 2> feedback_history_{};
  float rate_;
  std::array<std::uint8_t, 4> modulation_mask_{};
  float carrier_normalisation_ = 1.0f;
  float feedback_amount_ = 0.0f;
  float note_ = 60.0f;
  float velocity_ = 0.0f;
  float voice_gain_ = 0.0f;
  VoiceFade fade_{};
  FmSettings settings_{};
  std::array<bool, 4> carrier_{};
  KernelPath kernel_path_;
  Restart restart_{};
  FadeResidue residue_;
};

// Voices whose operator 3 feeds back run that operator side by side, up to
// kFmFeedbackLanes at a time; every voice still adds its frames into the
// mix in pool order, so the sum has the bits of voice after voice.
class FmInstrument final : public ModelFrame<FmVoice, FmSettings> {
 public:
  // Control thread; may allocate.
  FmInstrument(std::uint64_t polyphony, const FmSettings& settings, float rate);

  // Tests: false renders voice after voice, each on its own.
  void use_voice_lanes(bool on) noexcept { voice_lanes_ = on; }

 private:
  void render_voices(std::size_t c) noexcept override;
  void finish_batch() noexcept;

  std::vector<FmSpan> spans_;  // kFmFeedbackLanes
  std::array<FmVoice*, kFmFeedbackLanes> batch_{};
  std::array<FmFeedbackLane, kFmFeedbackLanes> lanes_{};
  std::size_t batched_ = 0;
  bool voice_lanes_ = true;
};

}  // namespace corvina::synth
