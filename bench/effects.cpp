// Cost of each effect kind and of a full master chain (equalizer, compressor,
// plate, soft clipper) per stereo frame, as render time over audio time at
// 48 kHz: "core_pct" is the share of one core the node needs in real time
// (target for the full chain: below 1 %). "over_gain" is the same graph's
// cost over a graph holding a single gain node, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include <time.h>

#include "fx/graph/runtime.hpp"

namespace {

using namespace corvina::fx;
constexpr float kRate = 48000.0f;
constexpr std::size_t kBlock = 256;

EffectNode make_node(std::uint32_t id, EffectNodeKind kind, std::uint32_t source) {
  EffectNode n;
  n.id = id;
  n.kind = kind;
  n.inputs = {{source, 1.0}};
  return n;
}

EffectGraph line(std::initializer_list<EffectNodeKind> kinds) {
  EffectGraph g;
  EffectNode in;
  in.id = 0;
  in.kind = EffectNodeKind::plain(EffectKind::input);
  g.nodes.push_back(in);
  std::uint32_t id = 0;
  for (const EffectNodeKind& k : kinds) {
    g.nodes.push_back(make_node(id + 1, k, id));
    ++id;
  }
  g.output = id;
  return g;
}

// The thread's own processor time: preemption on a shared machine is not cost.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double seconds_per_frame(const EffectGraph& graph, benchmark::State* state) {
  EffectRuntime rt = EffectRuntime::instantiate(*EffectRuntime::prepare(graph, kRate));
  // 218.75 Hz: a whole number of periods per block, so the block repeats.
  std::vector<float> source(kBlock), l(kBlock), r(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) {
    source[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 218.75f * static_cast<float>(i) / kRate);
  }
  std::size_t frames = 0;
  auto body = [&] {
    for (std::size_t i = 0; i < kBlock; ++i) {
      l[i] = source[i];
      r[i] = -source[i];
    }
    benchmark::DoNotOptimize(rt.process_block(l, r));
    benchmark::DoNotOptimize(l.data());
    frames += kBlock;
  };
  const double start = thread_seconds();
  if (state) {
    for (auto _ : *state) body();
  } else {
    for (int i = 0; i < 400; ++i) body();
  }
  return (thread_seconds() - start) / static_cast<double>(frames);
}

void run(benchmark::State& state, const EffectGraph& graph) {
  const double reference = seconds_per_frame(line({EffectNodeKind::plain(EffectKind::gain)}), nullptr);
  const double cost = seconds_per_frame(graph, &state);
  state.counters["core_pct"] = 100.0 * cost * kRate;
  state.counters["over_gain"] = cost / reference;
}

void BM_Kind(benchmark::State& state) {
  const EffectNodeKind kinds[] = {
      EffectNodeKind::plain(EffectKind::gain),         EffectNodeKind::plain(EffectKind::mixer),
      EffectNodeKind::equalizer(EqBandKind::peak),     EffectNodeKind::echo(500.0f),
      EffectNodeKind::plain(EffectKind::reverb),       EffectNodeKind::plain(EffectKind::stereo_width),
      EffectNodeKind::plain(EffectKind::linked_bus_dynamics), EffectNodeKind::plain(EffectKind::compressor),
      EffectNodeKind::soft_clipper(SoftClipMode::tanh), EffectNodeKind::plain(EffectKind::chorus),
      EffectNodeKind::phaser(6),
  };
  const EffectNodeKind kind = kinds[state.range(0)];
  state.SetLabel(std::string(kind_name(kind.kind)));
  run(state, line({kind}));
}
BENCHMARK(BM_Kind)->DenseRange(0, 10);

void BM_MasterChain(benchmark::State& state) {
  run(state, line({EffectNodeKind::equalizer(EqBandKind::low_shelf), EffectNodeKind::plain(EffectKind::compressor),
                   EffectNodeKind::plain(EffectKind::reverb), EffectNodeKind::soft_clipper(SoftClipMode::cubic)}));
}
BENCHMARK(BM_MasterChain);

}  // namespace

BENCHMARK_MAIN();
