#pragma once
// A compiled patch with its storage recipe and assembled resources, from
// which the voice tests build their voices; optionally paid from a budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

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

// The document is admitted, compiled, planned for `polyphony` voices and
// assembled; any refusal fails the test and gives nothing.
inline std::optional<BuiltVoices> build_voices(const PatchDocument& document, std::uint64_t polyphony = 4,
                                               const dsp::SynthesisMemoryBudget* budget = nullptr) {
  auto compiled = compile_patch(admitted(document));
  if (!compiled) {
    ADD_FAILURE() << compiled.error().message;
    return std::nullopt;
  }
  auto recipe = StorageRecipe::build(*compiled, polyphony, false, kVoiceRate);
  if (!recipe) {
    ADD_FAILURE() << dsp::text(recipe.error());
    return std::nullopt;
  }
  std::optional<dsp::SynthesisReservation> reservation;
  if (budget) {
    auto granted = budget->reserve(recipe->grand_total.bytes, recipe->grand_total.allocations);
    if (!granted) {
      ADD_FAILURE() << "the budget refused the recipe";
      return std::nullopt;
    }
    reservation = std::move(*granted);
  }
  SharedProgram program = SharedProgram::make(std::move(*compiled), std::nullopt);
  AssembledResources assembled = assemble_resources(program, *recipe, std::move(reservation));
  return BuiltVoices{std::move(program), std::move(*recipe), std::move(assembled)};
}

}  // namespace corvina::synth::test
