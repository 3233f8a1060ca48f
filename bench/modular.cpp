// Render cost of modular voices at 48 kHz: 16 voices of a patch with two
// oscillators, a filter and two envelopes (one shapes the level, one opens
// the filter), binary32 and binary64 graph signals, at x1 and x2
// oversampling. Figures are per voice over audio time, and that figure over
// the subtractive model's per-voice cost measured in the same run with the
// same blocks. Target: binary32 x1 within 2 × the subtractive voice.
#include <benchmark/benchmark.h>

#include <time.h>

#include <optional>
#include <vector>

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

PatchNode node(NodeId id, NodeKind kind) {
  PatchNode n;
  n.id = id;
  n.kind = kind;
  return n;
}

PatchCable cable(NodeId from, std::uint8_t port, NodeId to, std::uint8_t input, float scale = 1.0f) {
  return PatchCable{{from, port}, {to, input}, ParameterValue::f32(scale), ParameterValue::f32(0.0f)};
}

// performance 1 → saws 2 and 3 (3 a little sharp) → mixer 4 → filter 5 →
// vca 8 → output 9; envelope 6 drives the vca, envelope 7 the cutoff.
PatchDocument patch(GraphPrecision precision, OversamplingFactor quality) {
  PatchDocument d;
  d.nodes = {node(1, NodeKind::plain(NodeKindTag::Performance)),
             node(2, NodeKind::oscillator(OscillatorWaveform::Saw)),
             node(3, NodeKind::oscillator(OscillatorWaveform::Saw)),
             node(4, NodeKind::plain(NodeKindTag::Mixer)),
             node(5, NodeKind::plain(NodeKindTag::Filter)),
             node(6, NodeKind::plain(NodeKindTag::Envelope)),
             node(7, NodeKind::plain(NodeKindTag::Envelope)),
             node(8, NodeKind::plain(NodeKindTag::Vca)),
             node(9, NodeKind::plain(NodeKindTag::Output))};
  d.output = 9;
  d.cables = {cable(1, 0, 2, 0),        cable(1, 0, 3, 0, 1.004f), cable(2, 0, 4, 0, 0.5f), cable(3, 0, 4, 1, 0.5f),
              cable(4, 0, 5, 0),        cable(5, 0, 8, 0),         cable(6, 0, 8, 1),       cable(8, 0, 9, 0)};
  d.modulations = {PatchModulation{{7, 0}, ParameterKey{5, *parameter_id_from_name("cutoff")},
                                   ParameterValue::f32(3000.0f), ParameterValue::f32(0.0f)}};
  d.voice.envelope = AdsrSettings{2.0f, 100.0f, 0.8f, 300.0f};
  d.signal_precision = precision;
  d.quality = quality;
  return d;
}

struct Voices {
  std::optional<SharedProgram> program;
  std::optional<StorageRecipe> recipe;
  std::optional<AssembledResources> assembled;
  std::vector<ModularVoice> voices;
};

Voices build(GraphPrecision precision, OversamplingFactor quality) {
  Voices v;
  auto admitted = patch(precision, quality).admit();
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

void BM_Modular(benchmark::State& state, GraphPrecision precision, OversamplingFactor quality) {
  Voices v = build(precision, quality);
  if (v.voices.empty()) {
    state.SkipWithError("the patch does not compile");
    return;
  }
  SubtractiveSettings settings;
  settings.osc2_shape = 2;
  settings.osc2_detune_cents = 7.0f;
  SubtractiveInstrument reference(static_cast<std::uint64_t>(kVoices), settings, kRate);
  const auto strike = [&] {
    for (std::int64_t i = 0; i < kVoices; ++i) {
      v.voices[static_cast<std::size_t>(i)].start(static_cast<std::uint8_t>(36 + i), 0.0f, 0.8f);
      reference.note_on(static_cast<std::uint8_t>(36 + i), 0.0f, 0.8f);
    }
  };
  strike();
  std::vector<float> left(kBlock), right(kBlock);
  double busy = 0.0, reference_busy = 0.0;
  std::uint64_t blocks = 0;
  for (auto _ : state) {
    if (++blocks % 1024 == 0) strike();
    const double start = thread_seconds();
    for (ModularVoice& voice : v.voices) voice.render(left, right);
    const double middle = thread_seconds();
    reference.render(left, right);
    reference_busy += thread_seconds() - middle;
    busy += middle - start;
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
  }
  const double audio = static_cast<double>(state.iterations()) * static_cast<double>(kBlock) / kRate;
  state.counters["per_voice_pct"] = 100.0 * busy / audio / static_cast<double>(kVoices);
  state.counters["subtractive_per_voice_pct"] = 100.0 * reference_busy / audio / static_cast<double>(kVoices);
  state.counters["over_subtractive"] = reference_busy > 0.0 ? busy / reference_busy : 0.0;
}

BENCHMARK_CAPTURE(BM_Modular, binary32_x1, GraphPrecision::LegacyF32, OversamplingFactor::X1);
BENCHMARK_CAPTURE(BM_Modular, binary32_x2, GraphPrecision::LegacyF32, OversamplingFactor::X2);
BENCHMARK_CAPTURE(BM_Modular, binary64_x1, GraphPrecision::Binary64, OversamplingFactor::X1);
BENCHMARK_CAPTURE(BM_Modular, binary64_x2, GraphPrecision::Binary64, OversamplingFactor::X2);

}  // namespace

BENCHMARK_MAIN();
