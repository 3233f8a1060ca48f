// Compile time of the largest legal patches, inside a memory budget: sixteen
// wavetables of 256 frames of 4096 samples read by point-sampled nodes;
// "moment20" wavetables whose mixture geometries reach the patch's bound;
// samples that reach the patch's bound of 2^25 frames; and all of them in
// one patch. Each iteration compiles the patch into a fresh pool, handing
// it the admitted document as a scene build does (the program takes it
// rather than a copy); the figures are the seconds per compile on the
// calling thread (wall clock; the thread's own processor time, which other
// work sharing its core does not inflate; and the kernel's part of that)
// and what the pool reserved, which must be exactly the compiler's own
// plan.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "synth/modular/compiler/pooled_compile.hpp"
#include "synth/modular/compiler/prepared_sources.hpp"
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
};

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
  PatchNode out;
  out.id = id;
  out.kind = NodeKind::plain(NodeKindTag::Output);
  d.nodes.push_back(out);
  d.output = id;
  for (NodeId from = 1; from < id; ++from)
    d.cables.push_back(PatchCable{{from, 0}, {id, 0}, ParameterValue::f32(1.0f), ParameterValue::f32(0.0f)});
  return d;
}

// The calling thread's processor time so far: all of it, and the part the
// kernel spent for it (mostly handing out fresh pages).
struct ThreadTime {
  double total = 0.0, kernel = 0.0;
};

ThreadTime thread_time() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds(usage.ru_stime)};
}

void compile(benchmark::State& state, Parts parts) {
  auto admitted = largest(parts).admit();
  if (!admitted) {
    state.SkipWithError(admitted.error().message.c_str());
    return;
  }
  const auto planned = pooled_program_storage(*admitted);
  if (!planned) {
    state.SkipWithError(planned.error().text().c_str());
    return;
  }
  double seconds = 0.0, cpu_seconds = 0.0, kernel_seconds = 0.0;
  for (auto _ : state) {
    const corvina::dsp::SynthesisMemoryBudget pool({planned->total.bytes, planned->total.allocations});
    PatchDocument given = *admitted;
    const auto start = std::chrono::steady_clock::now();
    const ThreadTime cpu_start = thread_time();
    auto program = compile_patch_in_pool(std::move(given), pool);
    const ThreadTime cpu_end = thread_time();
    cpu_seconds += cpu_end.total - cpu_start.total;
    kernel_seconds += cpu_end.kernel - cpu_start.kernel;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!program) {
      state.SkipWithError(program.error().text().c_str());
      return;
    }
    if (pool.reserved() != planned->total) {
      state.SkipWithError("the pool holds other than the plan");
      return;
    }
  }
  state.counters["seconds_per_compile"] = seconds / static_cast<double>(state.iterations());
  state.counters["cpu_seconds_per_compile"] = cpu_seconds / static_cast<double>(state.iterations());
  state.counters["kernel_seconds_per_compile"] = kernel_seconds / static_cast<double>(state.iterations());
  state.counters["reserved_mib"] = static_cast<double>(planned->total.bytes) / (1024.0 * 1024.0);
}

BENCHMARK_CAPTURE(compile, point_tables, Parts{true, false, false})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(compile, moment_tables, Parts{false, true, false})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(compile, samples, Parts{false, false, true})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(compile, everything, Parts{true, true, true})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
