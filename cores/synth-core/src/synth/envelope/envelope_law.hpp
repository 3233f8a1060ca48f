#pragma once
// Amplitude envelope settings and the two ADSR coefficient laws: binary32
// (envelope nodes, instrument models) and binary64 (voice envelopes and the
// accurate envelope node). Any thread; no alloc, no lock.
#include <cstdint>

#include "synth/envelope/model_envelope.hpp"

namespace corvina::synth {

// Attack, decay and release in ms and the sustain level (binary32).
struct AdsrSettings {
  float attack_ms = 5.0f;
  float decay_ms = 150.0f;
  float sustain = 0.7f;
  float release_ms = 250.0f;

  // Non-finite → default; then attack 0.5..20000, decay 1..20000,
  // sustain 0..1, release 2..30000.
  AdsrSettings sanitized() const noexcept;
  friend bool operator==(const AdsrSettings&, const AdsrSettings&) = default;
};

// The six instrument envelope lanes, in their lane order.
struct EnvelopeSettings {
  float attack_ms = 5.0f;
  float decay_ms = 150.0f;
  float sustain = 0.7f;
  float release_ms = 250.0f;
  float velocity_amount = 1.0f;  // 0..1
  float voice_gain = 0.5f;       // 0..kMaxVoiceGain
  static constexpr float kMaxVoiceGain = 4.0f;

  EnvelopeSettings sanitized() const noexcept;
  AdsrSettings adsr() const noexcept { return {attack_ms, decay_ms, sustain, release_ms}; }
  float lane(std::size_t i) const noexcept;
  friend bool operator==(const EnvelopeSettings&, const EnvelopeSettings&) = default;
};

struct Adsr32Coefficients {
  float attack = 0.0f;
  float decay = 0.0f;
  float release = 0.0f;
};

// The binary32 law over stage lengths already in frames (each at least 1):
// attack aims at 1.3 and reaches 1 after its frames, decay aims at
// sustain - 0.001 (log floored at 2^-23), release aims at -0.0001.
Adsr32Coefficients adsr32_coefficients(float attack_frames, float decay_frames, float sustain,
                                       float release_frames) noexcept;

// The binary32 ADSR state of an envelope node: the models' envelope, whose
// stepping it shares, tuned at rate max(rate, 8000) (48000 when not finite)
// with n = max(T × (rate / 1000), 1) frames.
struct AdsrEnvelope32 {
  ModelEnvelope state;

  // The settings passed in are replaced by their sanitised form.
  static AdsrEnvelope32 make(AdsrSettings& settings, float sample_rate) noexcept;
  // Sanitises in place and retunes at the envelope's own rate; level and
  // stage stay.
  void retune(AdsrSettings& settings) noexcept;
  AdsrSettings settings() const noexcept { return {state.attack_ms, state.decay_ms, state.sustain, state.release_ms}; }
};

// Binary64 ADSR coefficients.
struct EnvelopeLaw {
  double sample_rate = 48000.0;
  AdsrSettings settings{};
  double attack = 0.0;
  double decay = 0.0;
  double decay_to_60db = 0.0;
  double release = 0.0;

  // Sanitises the settings, stores them and the four coefficients.
  void prepare_adsr(AdsrSettings adsr) noexcept;
};

}  // namespace corvina::synth
