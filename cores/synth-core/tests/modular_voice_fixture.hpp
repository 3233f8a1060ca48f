#pragma once
// Compiled patches with their storage and resources, from which the voice
// tests build voices, and the measurements they take of what a voice plays.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "modular_compiler_fixture.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/storage/assembly.hpp"
#include "synth/modular/storage/storage_plan.hpp"

namespace corvina::synth::test {

inline constexpr float kVoiceRate = 48000.0f;

struct BuiltVoices {
  SharedProgram program;
  StorageRecipe recipe;
  AssembledResources assembled;

  ModularVoice voice(std::uint64_t index = 0) const {
    return ModularVoice::make(program.clone(), index, assembled.effective, assembled.bundle, recipe, kVoiceRate);
  }
};

inline std::optional<BuiltVoices> build_voices(const PatchDocument& document, const TimedLoopRequest& timing = {}) {
  auto compiled = compile_patch(admitted(document), timing);
  if (!compiled) {
    ADD_FAILURE() << compiled.error().message;
    return std::nullopt;
  }
  auto recipe = StorageRecipe::build(*compiled, 1, false, kVoiceRate);
  if (!recipe) {
    ADD_FAILURE() << dsp::text(recipe.error());
    return std::nullopt;
  }
  SharedProgram program = SharedProgram::make(std::move(*compiled), std::nullopt);
  AssembledResources assembled = assemble_resources(program, *recipe, std::nullopt);
  return BuiltVoices{std::move(program), std::move(*recipe), std::move(assembled)};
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

// Frequency from the rising zero crossings, each placed by linear
// interpolation, over everything after the first 4800 frames.
inline double zero_crossing_hz(const std::vector<float>& x) {
  double first = -1.0, last = -1.0;
  std::size_t crossings = 0;
  for (std::size_t i = 4800; i + 1 < x.size(); ++i) {
    if (x[i] < 0.0f && x[i + 1] >= 0.0f) {
      const double t = static_cast<double>(i) + x[i] / (static_cast<double>(x[i]) - x[i + 1]);
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return static_cast<double>(crossings - 1) / (last - first) * kVoiceRate;
}

// The left channel of a note rendered from a fresh start.
inline std::vector<float> render_note(ModularVoice& voice, std::uint8_t key, float velocity, std::size_t frames,
                                      float bend_cents = 0.0f) {
  voice.start(key, bend_cents, velocity);
  std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
  voice.render(left, right);
  return left;
}

}  // namespace corvina::synth::test
