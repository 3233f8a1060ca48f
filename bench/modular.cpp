// Render cost of modular voices at 48 kHz against the engine's own model
// voice of a like sound, 16 held voices each: a patch with two oscillators,
// a filter and two envelopes (one shapes the level, one opens the filter)
// against the subtractive model, with binary32 and binary64 graph signals,
// at x1 and x2 oversampling, and every precision binary64; a chain of four
// FM operators against the four-operator FM model. Each block renders both
// sides, in alternating order, and the ratio is the median of windows of 32
// blocks, so that drift of the host's speed within the run cancels. Figures
// are per voice over audio time.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "support/modular_seed_patches.hpp"
#include "synth/instruments/models/fm.hpp"
#include "synth/instruments/models/subtractive.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/storage/assembly.hpp"
#include "synth/modular/storage/storage_plan.hpp"

namespace {

using namespace corvina::synth;

constexpr float kRate = 48000.0f;
constexpr std::size_t kBlock = 256;
constexpr std::int64_t kVoices = 16;

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Voices {
  std::optional<SharedProgram> program;
  std::optional<StorageRecipe> recipe;
  std::optional<AssembledResources> assembled;
  std::vector<ModularVoice> voices;
};

Voices build(const PatchDocument& document) {
  Voices v;
  auto admitted = document.admit();
  if (!admitted) return v;
  auto compiled = compile_patch(*admitted);
  if (!compiled) return v;
  auto recipe = StorageRecipe::build(*compiled, kVoices, false, kRate);
  if (!recipe) return v;
  v.program.emplace(SharedProgram::make(std::move(*compiled), std::nullopt));
  v.recipe.emplace(std::move(*recipe));
  v.assembled.emplace(assemble_resources(*v.program, *v.recipe, std::nullopt));
  for (std::int64_t i = 0; i < kVoices; ++i)
    v.voices.push_back(ModularVoice::make(v.program->clone(), static_cast<std::uint64_t>(i), v.assembled->effective,
                                          v.assembled->bundle, *v.recipe, kRate));
  return v;
}

double median(std::vector<double> x) {
  if (x.empty()) return 0.0;
  std::sort(x.begin(), x.end());
  return x[x.size() / 2];
}

// The modular voices and `reference` (an instrument of kVoices voices) block
// by block, which one goes first alternating.
template <typename Reference>
void run_against(benchmark::State& state, const PatchDocument& document, Reference& reference, const char* ratio) {
  Voices v = build(document);
  if (v.voices.empty()) {
    state.SkipWithError("the patch does not compile");
    return;
  }
  const auto strike = [&] {
    for (std::int64_t i = 0; i < kVoices; ++i) {
      v.voices[static_cast<std::size_t>(i)].start(static_cast<std::uint8_t>(36 + i), 0.0f, 0.8f);
      reference.note_on(static_cast<std::uint8_t>(36 + i), 0.0f, 0.8f);
    }
  };
  strike();
  std::vector<float> left(kBlock), right(kBlock);
  double busy = 0.0, reference_busy = 0.0, window = 0.0, reference_window = 0.0;
  std::vector<double> ratios;
  std::uint64_t blocks = 0;
  const auto modular = [&] {
    const double start = thread_seconds();
    for (ModularVoice& voice : v.voices) voice.render(left, right);
    return thread_seconds() - start;
  };
  const auto model = [&] {
    const double start = thread_seconds();
    reference.render(left, right);
    return thread_seconds() - start;
  };
  for (auto _ : state) {
    if (++blocks % 1024 == 0) strike();
    double a, b;
    if (blocks % 2 == 0) {
      a = modular();
      b = model();
    } else {
      b = model();
      a = modular();
    }
    busy += a, window += a;
    reference_busy += b, reference_window += b;
    if (blocks % 32 == 0) {
      if (reference_window > 0.0) ratios.push_back(window / reference_window);
      window = reference_window = 0.0;
    }
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
  }
  const double audio = static_cast<double>(state.iterations()) * static_cast<double>(kBlock) / kRate;
  state.counters["per_voice_pct"] = 100.0 * busy / audio / static_cast<double>(kVoices);
  state.counters["model_per_voice_pct"] = 100.0 * reference_busy / audio / static_cast<double>(kVoices);
  state.counters[ratio] = !ratios.empty() ? median(ratios) : (reference_busy > 0.0 ? busy / reference_busy : 0.0);
}

void BM_Modular(benchmark::State& state, PatchDocument document) {
  SubtractiveSettings settings;
  settings.osc2_shape = 2;
  settings.osc2_detune_cents = 7.0f;
  SubtractiveInstrument reference(static_cast<std::uint64_t>(kVoices), settings, kRate);
  run_against(state, document, reference, "over_subtractive");
}

void BM_ModularFm(benchmark::State& state) {
  FmSettings settings;
  settings.algorithm = 0;
  const float ratios[4] = {1.0f, 2.0f, 3.0f, 1.0f};
  for (std::size_t k = 0; k < 4; ++k) settings.operators[k].ratio = ratios[k];
  FmInstrument reference(static_cast<std::uint64_t>(kVoices), settings, kRate);
  run_against(state, seed_patches::fm_chain(), reference, "over_fm");
}

using P = GraphPrecision;
using Q = OversamplingFactor;
using seed_patches::full_binary64;
using seed_patches::subtractive;
BENCHMARK_CAPTURE(BM_Modular, binary32_x1, subtractive(P::LegacyF32, Q::X1));
BENCHMARK_CAPTURE(BM_Modular, binary32_x2, subtractive(P::LegacyF32, Q::X2));
BENCHMARK_CAPTURE(BM_Modular, binary64_x1, subtractive(P::Binary64, Q::X1));
BENCHMARK_CAPTURE(BM_Modular, binary64_x2, subtractive(P::Binary64, Q::X2));
BENCHMARK_CAPTURE(BM_Modular, full_binary64_x1, full_binary64(subtractive(P::Binary64, Q::X1)));
BENCHMARK(BM_ModularFm)->Name("BM_ModularFm/binary32_x1");

}  // namespace

BENCHMARK_MAIN();
