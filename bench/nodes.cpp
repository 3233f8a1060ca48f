// Per-sample cost of each node kind of this build through the frame
// dispatcher, on the binary32 path and the binary64 path where the kind has
// one, as a fraction of one sample period at 48 kHz ("period_fraction").
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "synth/modular/nodes/node_runtime.hpp"

namespace {

using namespace corvina::synth;

enum class Kind { Oscillator, Lfo, WhiteNoise, ColoredNoise, PhysicalNoise, Wavefolder, Comb, Unison, UnitDelay };

NodeStorageRow make_row(Kind kind, Waveform w, bool wide) {
  const std::vector<float> osc = {1, 0, 0, 1, 0.5f, 0, 0};
  const std::vector<float> noise = {1, -3.0103f, 20, 20000, 1000, 0, 0, 0};
  switch (kind) {
    case Kind::Oscillator:
      return {osc, wide ? std::vector<double>(osc.begin(), osc.end()) : std::vector<double>{},
              wide ? NodeRuntime::of<NodeVariant::Oscillator>(OscillatorNode::make_wide(w, 48000.0f, 0.0))
                   : NodeRuntime::of<NodeVariant::Oscillator>(
                         OscillatorNode::make(w, OscillatorLaw::Accurate, 48000.0f, 0.0f)),
              false};
    case Kind::Lfo:
      return {{2, 1, 0, 0}, {}, NodeRuntime::of<NodeVariant::Lfo>(LfoNode::make(LfoShape::Sine, true, 48000.0f)), false};
    case Kind::WhiteNoise:
      return {{1}, {}, NodeRuntime::of<NodeVariant::WhiteNoise>(WhiteNoiseNode::make(3)), false};
    case Kind::ColoredNoise:
    case Kind::PhysicalNoise:
      return {noise, {},
              NodeRuntime::of<NodeVariant::ShapedNoise>(NoiseNode::make(
                  16, 3, noise, kind == Kind::ColoredNoise ? NoiseLaw::Bilinear : NoiseLaw::Physical, 48000.0)),
              false};
    case Kind::Wavefolder:
      return {{2, 0, 1, 1, 1, 0, 1}, {}, NodeRuntime::of<NodeVariant::Wavefolder>(), false};
    case Kind::Comb:
      return {{1, 0, 0, 0.9f, 0.25f, 1, 1, 1, 1}, {},
              NodeRuntime::of<NodeVariant::CombResonator>(
                  CombResonatorNode::prepare({48000.0, 4096, 20}, CombResonatorMode::Feedback)),
              false};
    case Kind::Unison: {
      const std::vector<float> ctl = {1, 0, 0, 1, 0.5f, 0, 1, 15, 0.6f, 0, 1};
      return {ctl, {}, NodeRuntime::of<NodeVariant::Unison>(UnisonNode::make(8, 1, ctl, 48000.0f)), false};
    }
    case Kind::UnitDelay:
      break;
  }
  return {{}, {}, NodeRuntime::of<NodeVariant::UnitDelay>(), false};
}

void run(benchmark::State& state, Kind kind, Waveform w, bool wide) {
  NodeStorageRow row = make_row(kind, w, wide);
  std::vector<float> in32(12), out32(12);
  // Input 0 is the base frequency, except for the comb (excitation; 1 is Hz).
  const double inputs[9] = {kind == Kind::Comb ? 0.25 : 440.0, 440.0, 0, 0, 0, 1, 0, 0, 0};
  double storage[12];
  const std::size_t outputs_count = kind == Kind::Comb ? 10 : (kind == Kind::Unison ? 10 : (kind == Kind::Wavefolder ? 4 : 3));
  const std::span<double> outputs(storage, outputs_count);
  const FrameContext context{};
  std::size_t samples = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) {
      render_frame(row, inputs, false, context, 48000.0f, false, outputs, in32, out32, nullptr, false);
      benchmark::DoNotOptimize(outputs[0]);
    }
    samples += 256;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  state.counters["period_fraction"] = elapsed.count() / static_cast<double>(samples) * 48000.0;
}

#define NODE_BENCH(name, kind, w, wide) \
  void name(benchmark::State& s) { run(s, kind, w, wide); } \
  BENCHMARK(name)

NODE_BENCH(BM_OscillatorSine32, Kind::Oscillator, Waveform::Sine, false);
NODE_BENCH(BM_OscillatorSine64, Kind::Oscillator, Waveform::Sine, true);
NODE_BENCH(BM_OscillatorSaw32, Kind::Oscillator, Waveform::Saw, false);
NODE_BENCH(BM_OscillatorSaw64, Kind::Oscillator, Waveform::Saw, true);
NODE_BENCH(BM_OscillatorPulse32, Kind::Oscillator, Waveform::Pulse, false);
NODE_BENCH(BM_OscillatorPulse64, Kind::Oscillator, Waveform::Pulse, true);
NODE_BENCH(BM_OscillatorTriangle32, Kind::Oscillator, Waveform::Triangle, false);
NODE_BENCH(BM_OscillatorTriangle64, Kind::Oscillator, Waveform::Triangle, true);
NODE_BENCH(BM_Lfo32, Kind::Lfo, Waveform::Sine, false);
NODE_BENCH(BM_WhiteNoise32, Kind::WhiteNoise, Waveform::Sine, false);
NODE_BENCH(BM_ColoredNoise16Sections32, Kind::ColoredNoise, Waveform::Sine, false);
NODE_BENCH(BM_PhysicalNoise16Sections32, Kind::PhysicalNoise, Waveform::Sine, false);
NODE_BENCH(BM_Wavefolder32, Kind::Wavefolder, Waveform::Sine, false);
NODE_BENCH(BM_CombResonator32, Kind::Comb, Waveform::Sine, false);
NODE_BENCH(BM_Unison8Saw32, Kind::Unison, Waveform::Saw, false);
NODE_BENCH(BM_UnitDelay32, Kind::UnitDelay, Waveform::Sine, false);

}  // namespace

BENCHMARK_MAIN();
