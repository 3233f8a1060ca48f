#pragma once
// The attack-decay-sustain-release envelope of a modular voice and of the
// envelope node: a one-pole follower that chases a target beyond each
// stage's goal (1.3 for the attack, sustain − 0.001 for the decay, −0.0001
// for the release), so the goal is reached in the stage's time. Two forms,
// fixed at build: binary64 with compensated summation and the runtime's
// envelope law, and binary32 with its own coefficients.
// Audio thread for next_level(s) and set_controls; no alloc, no lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "synth/envelope/envelope_law.hpp"
#include "synth/envelope/model_envelope.hpp"

namespace corvina::synth {

struct VoiceEnvelopeWide {
  EnvelopeLaw law;
  double level = 0.0;
  double compensation = 0.0;
  EnvelopeStage stage = EnvelopeStage::Idle;
};
struct VoiceEnvelopeNarrow {
  float sample_rate = 48000.0f;
  AdsrSettings controls;
  float level = 0.0f;
  Adsr32Coefficients coefficients;
  EnvelopeStage stage = EnvelopeStage::Idle;
};

class VoiceEnvelope {
 public:
  using Wide = VoiceEnvelopeWide;
  using Narrow = VoiceEnvelopeNarrow;

  // Controls: attack ms, decay ms, sustain, release ms; sanitised in place.
  // The rate is at least 8000 Hz (48000 when not finite).
  static VoiceEnvelope make(std::array<float, 4>& controls, bool binary64, float sample_rate) noexcept;
  // Level and stage stay; a changed time acts from the next step.
  void set_controls(std::array<float, 4>& controls) noexcept;

  // The value of this sample, the level clamped to 0..1.
  float next_level() noexcept;
  // Binary64 form: the same value unrounded (the binary32 form widens).
  double next_level_wide() noexcept;
  // out.size() steps of next_level() into out, leaving the state as those
  // steps would; returns after how many steps the envelope was idle
  // (out.size() when it still runs at the end, 0 when it was idle).
  std::size_t next_levels(std::span<float> out) noexcept;
  // The same; `steady_from` is the first step from which every level has
  // that step's bits (the state stopped moving), out.size() when it moved
  // to the end.
  std::size_t next_levels(std::span<float> out, std::size_t& steady_from) noexcept;

  void set_stage(EnvelopeStage stage) noexcept;
  // Idle with level 0 (the voice reset), in the form in use.
  void reset() noexcept;
  EnvelopeStage stage() const noexcept;
  double level() const noexcept;
  bool binary64() const noexcept { return form_.index() == 0; }
  const std::variant<Wide, Narrow>& form() const noexcept { return form_; }

 private:
  std::variant<Wide, Narrow> form_;
};

}  // namespace corvina::synth
