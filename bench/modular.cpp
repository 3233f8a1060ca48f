// Render cost of modular voices at 48 kHz against the engine's own model
// voice of a like sound, 16 held voices each: a patch with two oscillators,
// a filter and two envelopes (one shapes the level, one opens the filter)
// against the subtractive model, with binary32 and binary64 graph signals,
// at x1 and x2 oversampling, and every precision binary64; a chain of four
// FM operators against the four-operator FM model. Each block renders both
// sides, in alternating order, and the ratio is the median of windows of 32
// blocks, so that drift of the host's speed within the run cancels. Figures
// are per voice over audio time.
//
// The voice_cost rows hold the compiler's price of a voice (its work model
// priced on the reference processor, which the engine refuses a track by when
// a voice costs more than its period) against what one voice of the patch
// takes here: the seed patches, sixteen nodes of each kind, and 124 spectral
// morphs of 64 partials. "model_over_measured" above 1 is an estimate that
// errs towards refusing.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <optional>
#include <string>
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

// One voice of `document` held for a second at a time: its processor time
// over the audio's, against the compiler's price.
void BM_VoiceCost(benchmark::State& state, PatchDocument document) {
  auto admitted = std::move(document).admit();
  if (!admitted) {
    state.SkipWithError(admitted.error().display().c_str());
    return;
  }
  auto compiled = compile_patch(std::move(*admitted));
  if (!compiled) {
    state.SkipWithError(compiled.error().display().c_str());
    return;
  }
  const VoiceCost priced = compiled->voice_cost;
  auto recipe = StorageRecipe::build(*compiled, 1, false, kRate);
  if (!recipe) {
    state.SkipWithError("no storage recipe");
    return;
  }
  const SharedProgram program = SharedProgram::make(std::move(*compiled), std::nullopt);
  AssembledResources assembled = assemble_resources(program, *recipe, std::nullopt);
  ModularVoice voice = ModularVoice::make(program.clone(), 0, assembled.effective, assembled.bundle, *recipe, kRate);
  std::vector<float> left(kBlock), right(kBlock);
  double busy = 0.0;
  std::uint64_t blocks = 0;
  for (auto _ : state) {
    if (blocks++ % 188 == 0) voice.start(60, 0.0f, 0.8f);  // a new note every second
    const double start = thread_seconds();
    voice.render(left, right);
    busy += thread_seconds() - start;
    benchmark::DoNotOptimize(left.data());
  }
  const double audio = static_cast<double>(state.iterations()) * static_cast<double>(kBlock) / kRate;
  const double measured = busy / audio;
  const double model = priced.frame_nanoseconds * 1e-9 * kRate;
  state.counters["measured_periods"] = measured;
  state.counters["model_periods"] = model;
  state.counters["model_over_measured"] = measured > 0.0 ? model / measured : 0.0;
}

// Sixteen nodes of `kind`, each fed by the performance node and cabled into
// the output, with the assets seed's tables, sample and spectrum.
PatchDocument sixteen_of(NodeKind kind) {
  PatchDocument d;
  seed_patches::add_assets(d);
  d.nodes.push_back(seed_patches::node(1, NodeKind::plain(NodeKindTag::Performance)));
  for (NodeId id = 2; id < 18; ++id) d.nodes.push_back(seed_patches::node(id, kind));
  d.nodes.push_back(seed_patches::node(18, NodeKind::plain(NodeKindTag::Output)));
  d.output = 18;
  for (NodeId id = 2; id < 18; ++id) {
    if (!port_layout(d.nodes[id - 1]).inputs.empty()) d.cables.push_back(seed_patches::cable(1, 0, id, 0));
    if (port_layout(d.nodes[id - 1]).outputs != 0) d.cables.push_back(seed_patches::cable(id, 0, 18, 0, 1.0f / 16));
  }
  d.voice.envelope = AdsrSettings{2.0f, 100.0f, 0.8f, 1000.0f};
  return d;
}

// 124 spectral morphs of 64 partials over a spectrum of two frames.
PatchDocument morphs(GraphPrecision precision, OversamplingFactor quality) {
  PatchDocument d;
  d.quality = quality;
  std::vector<SpectrumPartial> frame;
  for (int k = 1; k <= 64; ++k) frame.push_back({static_cast<float>(k), 1.0f / static_cast<float>(k), 0.0f});
  d.spectra = {SpectrumAsset{3, {frame, frame}}};
  d.nodes.push_back(seed_patches::node(1, NodeKind::plain(NodeKindTag::Performance)));
  for (NodeId id = 2; id < 126; ++id) {
    d.nodes.push_back(seed_patches::node(id, NodeKind::spectral_morph(64, 3, SpectralInterpolation::Polar)));
    d.cables.push_back(seed_patches::cable(1, 0, id, 0));
    // Half to each side: an input takes at most 64 cables.
    d.cables.push_back(seed_patches::cable(id, 0, 126, id % 2, 1.0f / 62));
  }
  d.nodes.push_back(seed_patches::node(126, NodeKind::plain(NodeKindTag::Output)));
  d.output = 126;
  if (precision == GraphPrecision::Binary64) d = seed_patches::full_binary64(std::move(d));
  return d;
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

void register_voice_costs() {
  for (auto& [name, document] : seed_patches::all())
    benchmark::RegisterBenchmark(("BM_VoiceCost/" + name).c_str(), BM_VoiceCost, document)->MinTime(0.3);
  for (std::size_t k = 0; k < kNodeKindCount; ++k) {
    const PatchDocument every = seed_patches::every_kind();
    const NodeKind kind = every.nodes[k].kind;  // ids in kind order, settings that play
    if (kind.tag == NodeKindTag::Output) continue;
    benchmark::RegisterBenchmark(("BM_VoiceCost/sixteen_" + std::string(kind.type_name())).c_str(), BM_VoiceCost,
                                 sixteen_of(kind))
        ->MinTime(0.3);
  }
  benchmark::RegisterBenchmark("BM_VoiceCost/124_morphs_binary32_x1", BM_VoiceCost, morphs(P::LegacyF32, Q::X1))
      ->MinTime(0.3);
  benchmark::RegisterBenchmark("BM_VoiceCost/124_morphs_binary64_x4", BM_VoiceCost, morphs(P::Binary64, Q::X4))
      ->MinTime(0.3);
}

}  // namespace

int main(int argc, char** argv) {
  register_voice_costs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
