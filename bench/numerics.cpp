// Bounded numerics: interval add/mul/div per element, the packed enclosure
// per element on the scalar and the AVX2 path (target: AVX2 at least 3x the
// scalar path, reported as the `avx2_over_scalar` ratio measured in the same
// run), the windowed-sinc reader's eight-lane read per frame, and the
// kernels' AVX2 batch evaluators over their scalar ones.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "dsp/enclosure/packed.hpp"
#include "dsp/interval/interval.hpp"
#include "dsp/numerics/cpu_features.hpp"
#include "dsp/sample_sinc/kernel_table.hpp"
#include "dsp/sample_sinc/reader.hpp"

namespace dsp = corvina::dsp;

namespace {

constexpr std::size_t kSlice = 1024;

std::vector<dsp::Interval> random_intervals(unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(0.5, 2.0);
  std::vector<dsp::Interval> v(kSlice);
  for (auto& e : v) {
    const double a = d(rng), b = d(rng);
    e = {a < b ? a : b, a < b ? b : a};
  }
  return v;
}

template <dsp::Interval (*Op)(dsp::Interval, dsp::Interval)>
void BM_IntervalOp(benchmark::State& state) {
  const auto x = random_intervals(1);
  const auto y = random_intervals(2);
  std::vector<dsp::Interval> out(kSlice);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kSlice; ++i) out[i] = Op(x[i], y[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSlice));
}
BENCHMARK(BM_IntervalOp<dsp::Interval::add>)->Name("interval_add");
BENCHMARK(BM_IntervalOp<dsp::Interval::mul>)->Name("interval_mul");
BENCHMARK(BM_IntervalOp<dsp::Interval::div>)->Name("interval_div");

// One packed enclosure call over the slice; the accumulator is reset from a
// copy so that values stay in range.
double enclose_seconds(std::uint8_t mode, const std::vector<dsp::Interval>& x, const std::vector<dsp::Interval>& acc0,
                       std::vector<dsp::Interval>& acc, int repeats) {
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r) {
    acc = acc0;
    dsp::PackedEnclosure::enclose(mode, x, acc, {0.25, 0.5});
    benchmark::DoNotOptimize(acc.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PackedEnclose(benchmark::State& state) {
  const auto mode = static_cast<std::uint8_t>(state.range(0));
  if (mode != 0 && !dsp::cpu_has_avx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const auto x = random_intervals(3);
  const auto acc0 = random_intervals(4);
  std::vector<dsp::Interval> acc(kSlice);
  for (auto _ : state) enclose_seconds(mode, x, acc0, acc, 1);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSlice));
  state.SetLabel(mode ? "avx2" : "scalar");
}
BENCHMARK(BM_PackedEnclose)->Name("packed_enclose")->Arg(0)->Arg(1);

// Both paths timed alternately in one run; the ratio is what the target names.
void BM_PackedEncloseRatio(benchmark::State& state) {
  if (!dsp::cpu_has_avx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const auto x = random_intervals(5);
  const auto acc0 = random_intervals(6);
  std::vector<dsp::Interval> acc(kSlice);
  double scalar = 0.0, packed = 0.0;
  for (auto _ : state) {
    scalar += enclose_seconds(0, x, acc0, acc, 64);
    packed += enclose_seconds(1, x, acc0, acc, 64);
  }
  state.counters["avx2_over_scalar"] = packed > 0.0 ? scalar / packed : 0.0;
}
BENCHMARK(BM_PackedEncloseRatio)->Name("packed_enclose_ratio");

// A plain 64-tap evaluator: the reader's addressing and windows plus one dot
// product per channel and lane.
dsp::SincStereo dot(const dsp::SincAddress& a, const float* w0, const float* w1) {
  float l = 0.0f, r = 0.0f;
  for (std::size_t j = 0; j < dsp::kSincTaps; ++j) {
    l += a.row[j] * w0[j];
    r += a.row[j] * w1[j];
  }
  return {l, r};
}
dsp::SincStereo dot_one(const void*, const dsp::SincAddress& a, const float* w0, const float* w1) {
  return dot(a, w0, w1);
}
template <int N>
void dot_n(const void*, const dsp::SincAddress* a, const float* const* w0, const float* const* w1,
           dsp::SincStereo* out) {
  for (int i = 0; i < N; ++i) out[i] = dot(a[i], w0[i], w1[i]);
}

void BM_SincReadX8(benchmark::State& state) {
  std::vector<float> table(dsp::kSincTableFloats, 1.0f / 64.0f);
  std::vector<float> left(48000), right(48000);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = right[i] = static_cast<float>(i % 97) / 97.0f;
  const dsp::SincKernelSet kernels{table, dot_one, dot_n<4>, dot_n<8>, nullptr, nullptr};
  dsp::SincLane lanes[8];
  double position = 100.0;
  dsp::SincStereo out[8];
  const auto mode = static_cast<dsp::SincEdgeMode>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) lanes[i] = {left, right, position + i * 997.3, 1.37};
    dsp::SampleSincReader::read_x8(out, kernels, lanes, mode);
    benchmark::DoNotOptimize(out);
    position += 1.37;
    if (position > 40000.0) position = 100.0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetLabel("per eight-lane frame");
}
BENCHMARK(BM_SincReadX8)->Name("sinc_read_x8")->Arg(0)->Arg(1);

// The windowed-sinc kernels' eight-lane reads on both evaluator paths,
// timed alternately in one run; the counter is AVX2 throughput over scalar.
double sinc_seconds(std::uint8_t path, const std::vector<float>& left, const std::vector<float>& right, int frames) {
  const dsp::SincKernelSet& kernels = dsp::windowed_sinc_kernels_on(path);
  dsp::SincLane lanes[8];
  dsp::SincStereo out[8];
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < 8; ++i) lanes[i] = {left, right, 100.0 + f * 1.37 + i * 997.3, 1.0 + 0.1 * i};
    dsp::SampleSincReader::read_x8(out, kernels, lanes, dsp::SincEdgeMode::Clamp);
    benchmark::DoNotOptimize(out);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SincKernelsRatio(benchmark::State& state) {
  if (!dsp::cpu_has_avx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  std::vector<float> left(48000), right(48000);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = right[i] = static_cast<float>(i % 97) / 97.0f;
  double scalar = 0.0, avx2 = 0.0;
  for (auto _ : state) {
    scalar += sinc_seconds(0, left, right, 256);
    avx2 += sinc_seconds(1, left, right, 256);
  }
  state.counters["avx2_over_scalar"] = avx2 > 0.0 ? scalar / avx2 : 0.0;
}
BENCHMARK(BM_SincKernelsRatio)->Name("sinc_kernels_x8_ratio");

}  // namespace

BENCHMARK_MAIN();
