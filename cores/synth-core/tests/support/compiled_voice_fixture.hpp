#pragma once
// A patch document compiled, planned and assembled for one voice at 48 kHz,
// from which voices are built, and the frequency of a rendered signal.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "modular_compiler_fixture.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/storage/assembly.hpp"
#include "synth/modular/storage/storage_plan.hpp"

namespace corvina::synth::test {

inline constexpr float kVoiceRate = 48000.0f;

struct CompiledVoice {
  SharedProgram program;
  StorageRecipe recipe;
  AssembledResources assembled;

  ModularVoice voice(std::uint64_t index = 0) const {
    return ModularVoice::make(program.clone(), index, assembled.effective, assembled.bundle, recipe, kVoiceRate);
  }
};

// A refusal fails the test and gives nothing. `timing` names the delayed
// reads of a timed loop.
inline std::optional<CompiledVoice> compile_timed_voice(const PatchDocument& document,
                                                        const TimedLoopRequest& timing) {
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
  return CompiledVoice{std::move(program), std::move(*recipe), std::move(assembled)};
}

inline std::optional<CompiledVoice> compile_voice(const PatchDocument& document) {
  return compile_timed_voice(document, {});
}

// Frequency from the rising zero crossings of `x` after `skip` samples,
// each placed by linear interpolation; 0 with fewer than two.
inline double zero_crossing_hz(const std::vector<float>& x, std::size_t skip) {
  double first = -1.0, last = -1.0;
  std::size_t crossings = 0;
  for (std::size_t i = skip; i + 1 < x.size(); ++i) {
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

}  // namespace corvina::synth::test
