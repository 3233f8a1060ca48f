// Document to instrument for the largest legal patches, inside a memory
// budget: sixteen wavetables of 256 frames of 4096 samples read by
// point-sampled nodes; "moment20" wavetables whose mixture geometries reach
// the patch's bound; samples that reach the patch's bound of 2^25 frames;
// sixteen spectra of 256 frames of 1024 partials read by spectral morphs;
// and all of them in one patch, with every node's parameter map, the tuning
// and the cables at their bounds too. Each iteration makes the document
// afresh and gives it up to admission, which takes it without a copy, then
// compiles it into a fresh pool as a scene build does (the program takes the
// document) and builds an instrument of 16 voices there. The figures are
// the seconds from admission to instrument on the calling thread (wall
// clock; the thread's own processor time, which other work sharing its core
// does not inflate, and the kernel's part of that), the processor time of
// each of the three steps, and what the pool holds for the program, which
// must be exactly the compiler's own plan.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "synth/modular/compiler/pooled_compile.hpp"
#include "synth/modular/compiler/prepared_sources.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/patch/patch_bounds.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry_builder.hpp"

namespace {

using namespace corvina::synth;

std::vector<float> frame_of(std::size_t length, double partial) {
  std::vector<float> frame(length);
  for (std::size_t n = 0; n < length; ++n) {
    const double x = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(length);
    frame[n] = static_cast<float>(std::sin(x) + std::sin(partial * x) / partial);
  }
  return frame;
}

struct Parts {
  bool point_tables = false;
  bool moment_tables = false;
  bool samples = false;
  bool spectra = false;
  bool the_rest = false;  // parameter maps, tuning and cables at their bounds
};

constexpr std::uint64_t kVoices = 16;

// Each table or sample has a node of its own into the output.
PatchDocument largest(Parts parts) {
  PatchDocument d;
  NodeId id = 1;
  const auto reader = [&](NodeKind kind, PhaseSourceLaw law) {
    PatchNode node;
    node.id = id++;
    node.kind = kind;
    node.phase_source_law = law;
    d.nodes.push_back(node);
  };
  std::uint32_t asset = 0;
  if (parts.point_tables)
    for (int t = 0; t < (parts.moment_tables ? 14 : 16); ++t) {
      reader(NodeKind::wavetable(asset), PhaseSourceLaw::LegacyPoint);
      d.wavetables.push_back(WavetableAsset{asset++, std::vector<std::vector<float>>(256, frame_of(4096, 3.0 + t))});
    }
  if (parts.moment_tables) {
    // Two 256-sample tables that share the geometry bound between them.
    const std::uint64_t per_frame = mixture_geometry_work(1, wavetable_level_harmonics(256));
    const std::size_t frames = kMaxMixtureGeometryWork / per_frame / 2;
    for (int t = 0; t < 2; ++t) {
      reader(NodeKind::wavetable(asset), PhaseSourceLaw::Moment20);
      WavetableAsset table{asset++, {}};
      for (std::size_t f = 0; f < frames; ++f) table.frames.push_back(frame_of(256, 2.0 + static_cast<double>(f)));
      d.wavetables.push_back(std::move(table));
    }
  }
  if (parts.samples) {
    reader(NodeKind::sample_player(100), PhaseSourceLaw::LegacyPoint);
    SampleAsset sample;
    sample.id = 100;
    sample.channels = 2;
    sample.pcm.resize(2 * kMaxSampleFrames);
    for (std::size_t i = 0; i < sample.pcm.size(); ++i) sample.pcm[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
    d.samples.push_back(std::move(sample));
  }
  if (parts.spectra)
    for (std::uint32_t s = 0; s < kMaxPatchSpectra; ++s) {
      reader(NodeKind::spectral_morph(64, 200 + s, SpectralInterpolation::Polar), PhaseSourceLaw::LegacyPoint);
      SpectrumAsset spectrum{200 + s, {}};
      for (std::size_t f = 0; f < kMaxSpectralFrames; ++f) {
        std::vector<SpectrumPartial> frame(kMaxSpectralPartials);
        for (std::size_t k = 0; k < frame.size(); ++k)
          frame[k] = {static_cast<float>(k + 1), 1.0f / static_cast<float>(k + 1 + f), 0.001f * static_cast<float>(f)};
        spectrum.frames.push_back(std::move(frame));
      }
      d.spectra.push_back(std::move(spectrum));
    }
  const NodeId readers = id - 1;
  // Four mixers of four inputs take the cables past the readers' own, as
  // many as an input takes.
  constexpr NodeId kMixers = 4;
  if (parts.the_rest)
    for (NodeId m = 0; m < kMixers; ++m) {
      PatchNode mixer;
      mixer.id = id++;
      mixer.kind = NodeKind::plain(NodeKindTag::Mixer);
      d.nodes.push_back(mixer);
    }
  PatchNode out;
  out.id = id;
  out.kind = NodeKind::plain(NodeKindTag::Output);
  d.nodes.push_back(out);
  d.output = id;
  for (NodeId from = 1; from < id; ++from)
    d.cables.push_back(PatchCable{{from, 0}, {id, 0}, ParameterValue::f32(1.0f), ParameterValue::f32(0.0f)});
  if (parts.the_rest) {
    // Every reader's level named over and over, the cables filled up, and a
    // scale and mapping of the most entries a tuning holds.
    for (PatchNode& node : d.nodes)
      if (node.id <= readers)
        node.parameters.binary32.assign(kMaxParameterEntries, {*parameter_id_from_name("level"), 0.5f});
    for (std::size_t k = 0; d.cables.size() < kMaxPatchCables; ++k) {
      const auto input = static_cast<NodeId>(k % (4 * kMixers));
      const PortRef from{static_cast<NodeId>(k % readers + 1), 0};
      const PortRef to{static_cast<NodeId>(readers + 1 + input / 4), static_cast<std::uint8_t>(input % 4)};
      d.cables.push_back(PatchCable{from, to, ParameterValue::f32(0.5f), ParameterValue::f32(0.0f)});
    }
    d.tuning.kind = TuningDocument::Kind::Scale;
    for (std::size_t i = 1; i <= kMaxTuningEntries; ++i)
      d.tuning.scale.intervals.push_back(
          ScaleInterval{ScaleInterval::Kind::Cents, 1200.0 * static_cast<double>(i) / kMaxTuningEntries});
    for (std::size_t i = 0; i < kMaxTuningEntries; ++i)
      d.tuning.mapping.degrees.push_back(static_cast<std::int32_t>(i / 341));
    d.tuning.mapping.formal_octave = 12;
  }
  return d;
}

// The calling thread's processor time so far: all of it (to the
// nanosecond), and the part the kernel spent for it, mostly handing out
// fresh pages (to the scheduler's tick).
struct ThreadTime {
  double total = 0.0, kernel = 0.0;
};

ThreadTime thread_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return {static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec),
          static_cast<double>(usage.ru_stime.tv_sec) + 1e-6 * static_cast<double>(usage.ru_stime.tv_usec)};
}

void document_to_instrument(benchmark::State& state, Parts parts) {
  // The compiler's plan for the program, from a document made the same way.
  const auto planned = [&] {
    auto admitted = largest(parts).admit();
    if (!admitted) return std::expected<PooledProgramStorage, std::string>(std::unexpected(admitted.error().display()));
    auto storage = pooled_program_storage(*admitted);
    if (!storage) return std::expected<PooledProgramStorage, std::string>(std::unexpected(storage.error().text()));
    return std::expected<PooledProgramStorage, std::string>(*storage);
  }();
  if (!planned) {
    state.SkipWithError(planned.error().c_str());
    return;
  }
  double seconds = 0.0, cpu = 0.0, kernel = 0.0, admission = 0.0, compiling = 0.0, building = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    PatchDocument document = largest(parts);
    const corvina::dsp::SynthesisMemoryBudget pool({std::uint64_t{1} << 40, std::uint64_t{1} << 32});
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const ThreadTime t0 = thread_time();
    auto admitted = std::move(document).admit();
    const ThreadTime t1 = thread_time();
    if (!admitted) {
      state.SkipWithError(admitted.error().display().c_str());
      return;
    }
    auto program = compile_patch_in_pool(std::move(*admitted), pool);
    const ThreadTime t2 = thread_time();
    if (!program) {
      state.SkipWithError(program.error().text().c_str());
      return;
    }
    if (pool.reserved() != planned->total) {
      state.SkipWithError("the pool holds other than the plan");
      return;
    }
    auto instrument = ModularInstrument::build_in_pool(program->clone(), kVoices, pool, false, 48000.0f);
    const ThreadTime t3 = thread_time();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!instrument) {
      state.SkipWithError(instrument.error().text().c_str());
      return;
    }
    cpu += t3.total - t0.total;
    kernel += t3.kernel - t0.kernel;
    admission += t1.total - t0.total;
    compiling += t2.total - t1.total;
    building += t3.total - t2.total;
    state.PauseTiming();
    // The instrument, the program and the pool go outside the timing.
    instrument = std::unexpected(corvina::dsp::SynthesisStorageError{});
    program = std::unexpected(PooledCompileError{PatchAdmissionError{}});
    state.ResumeTiming();
  }
  const auto per = [&](double x) { return x / static_cast<double>(state.iterations()); };
  state.counters["seconds_to_instrument"] = per(seconds);
  state.counters["cpu_seconds_to_instrument"] = per(cpu);
  state.counters["kernel_seconds_to_instrument"] = per(kernel);
  state.counters["cpu_seconds_admission"] = per(admission);
  state.counters["cpu_seconds_compile"] = per(compiling);
  state.counters["cpu_seconds_instrument"] = per(building);
  state.counters["program_mib"] = static_cast<double>(planned->total.bytes) / (1024.0 * 1024.0);
}

BENCHMARK_CAPTURE(document_to_instrument, point_tables, Parts{.point_tables = true})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(document_to_instrument, moment_tables, Parts{.moment_tables = true})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(document_to_instrument, samples, Parts{.samples = true})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(document_to_instrument, spectra, Parts{.spectra = true})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(document_to_instrument, everything, Parts{true, true, true, true, true})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
