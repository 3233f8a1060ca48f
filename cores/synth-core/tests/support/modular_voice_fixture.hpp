#pragma once
// A patch document compiled, planned and assembled into what voices are
// built from (optionally paid from a budget, optionally with a timed loop),
// and the pitch of a rendered channel.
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

struct BuiltPatch {
  SharedProgram program;
  StorageRecipe recipe;
  AssembledResources assembled;
  float rate = kVoiceRate;

  ModularVoice voice(std::uint64_t index = 0) const {
    return ModularVoice::make(program.clone(), index, assembled.effective, assembled.bundle, recipe, rate);
  }
};

// The admitted document compiled (with the delayed reads of `timing`),
// planned for `polyphony` voices at `rate` and assembled; any refusal fails
// the test and gives nothing.
inline std::optional<BuiltPatch> build_patch(const PatchDocument& document, std::uint64_t polyphony, float rate,
                                             const dsp::SynthesisMemoryBudget* budget = nullptr,
                                             const TimedLoopRequest& timing = {}) {
  auto compiled = compile_patch(admitted(document), timing);
  if (!compiled) {
    ADD_FAILURE() << compiled.error().message;
    return std::nullopt;
  }
  auto recipe = StorageRecipe::build(*compiled, polyphony, false, rate);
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
  return BuiltPatch{std::move(program), std::move(*recipe), std::move(assembled), rate};
}

// Frequency from the rising zero crossings of `x` after its first `skip`
// frames, each placed by linear interpolation; 0 with fewer than two.
inline double rising_crossing_hz(const std::vector<float>& x, std::size_t skip, float rate) {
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
  return static_cast<double>(crossings - 1) / (last - first) * rate;
}

}  // namespace corvina::synth::test
