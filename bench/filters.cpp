// Per-sample cost of the ladder's Newton path against its closed form in the
// same run (saturation 1 vs 0, same cutoff, resonance and input). The ratio
// counter is the figure to read; both are also shown as render time over
// audio time at 48 kHz.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "filter/ladder.hpp"

namespace {

using namespace corvina::filter;

constexpr std::size_t kBlock = 256;

std::vector<float> input_block() {
  std::vector<float> x(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) {
    x[i] = 0.8f * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * static_cast<float>(i) / 48000.0f);
  }
  return x;
}

double seconds_per_sample(float saturation, bool wide, benchmark::State* state) {
  LadderFilter f = LadderFilter::make(48000.0f);
  const auto x = input_block();
  LadderFilter32::update(f, 1500.0f, 0.8f, 6.0f, saturation, 0.5f);
  if (wide) LadderFilter64::update(f, 1500.0, 0.8, 6.0, saturation, 0.5);
  std::size_t samples = 0;
  const auto start = std::chrono::steady_clock::now();
  auto body = [&] {
    for (float v : x) {
      if (wide) {
        benchmark::DoNotOptimize(LadderFilter64::process(f, v));
      } else {
        benchmark::DoNotOptimize(LadderFilter32::process(f, v));
      }
    }
    samples += kBlock;
  };
  if (state) {
    for (auto _ : *state) body();
  } else {
    for (int i = 0; i < 200; ++i) body();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / static_cast<double>(samples);
}

template <bool Wide>
void BM_LadderNewton(benchmark::State& state) {
  const double closed = seconds_per_sample(0.0f, Wide, nullptr);
  const double newton = seconds_per_sample(1.0f, Wide, &state);
  state.counters["newton_over_closed_form"] = newton / closed;
  state.counters["render_over_audio_pct"] = 100.0 * newton * 48000.0;
}

template <bool Wide>
void BM_LadderClosedForm(benchmark::State& state) {
  const double closed = seconds_per_sample(0.0f, Wide, &state);
  state.counters["render_over_audio_pct"] = 100.0 * closed * 48000.0;
}

BENCHMARK(BM_LadderNewton<false>)->Name("ladder_newton_32");
BENCHMARK(BM_LadderNewton<true>)->Name("ladder_newton_64");
BENCHMARK(BM_LadderClosedForm<false>)->Name("ladder_closed_form_32");
BENCHMARK(BM_LadderClosedForm<true>)->Name("ladder_closed_form_64");

}  // namespace

BENCHMARK_MAIN();
