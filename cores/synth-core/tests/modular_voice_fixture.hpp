#pragma once
// The voice tests' patches and measurements at 48 kHz, over the
// compiled-voice fixture.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "support/modular_voice_fixture.hpp"

namespace corvina::synth::test {

using BuiltVoices = BuiltPatch;

inline std::optional<BuiltVoices> build_voices(const PatchDocument& document, std::uint64_t polyphony = 4,
                                               const dsp::SynthesisMemoryBudget* budget = nullptr) {
  return build_patch(document, polyphony, kVoiceRate, budget);
}

inline std::optional<BuiltVoices> build_voices(const PatchDocument& document, const TimedLoopRequest& timing) {
  return build_patch(document, 4, kVoiceRate, nullptr, timing);
}

// performance 1 → sine 2 → output 3, with a long flat envelope.
inline PatchDocument sine_patch(float velocity_amount = 1.0f) {
  PatchDocument document = nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                                     {2, NodeKind::oscillator(OscillatorWaveform::Sine)},
                                     {3, NodeKind::plain(NodeKindTag::Output)}},
                                    3);
  document.cables = {wire(1, 0, 2, 0), wire(2, 0, 3, 0)};
  document.voice.velocity_amount = velocity_amount;
  document.voice.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 30000.0f};
  return document;
}

// The patch played monophonically, every note gliding at 24 semitones a
// second either way.
inline PatchDocument mono(PatchDocument d) {
  d.play_mode.monophonic = true;
  d.play_mode.config.glide = GlideLaw{GlideLaw::Kind::Linear, 24.0f, 24.0f};
  d.play_mode.config.glide_application = GlideApplication::Always;
  return d;
}

// The patch with binary64 graph signals.
inline PatchDocument wide(PatchDocument d) {
  d.signal_precision = GraphPrecision::Binary64;
  return d;
}

// The bit patterns of binary32 samples, for exact comparisons.
inline std::vector<std::uint32_t> bits(std::span<const float> x) {
  std::vector<std::uint32_t> out(x.size());
  std::memcpy(out.data(), x.data(), x.size() * sizeof(float));
  return out;
}

// The frequency after the first 4800 frames.
inline double zero_crossing_hz(const std::vector<float>& x) { return rising_crossing_hz(x, 4800, kVoiceRate); }

// The left channel of a note rendered from a fresh start.
inline std::vector<float> render_note(ModularVoice& voice, std::uint8_t key, float velocity, std::size_t frames,
                                      float bend_cents = 0.0f) {
  voice.start(key, bend_cents, velocity);
  std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
  voice.render(left, right);
  return left;
}

}  // namespace corvina::synth::test
