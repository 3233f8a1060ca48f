// The device render callback's cost as a share of the buffer period it fills.
//
// Conversion: the callback alone over a trivial feed, 1024 stereo frames per
// call, for each of the ten device sample formats (target: below 1 % of the
// period).
//
// FourTracksChord: the whole callback over the performance engine (the four
// shipped tracks), with a 24-note chord held on the selected piano track, 256
// frames per call (target: below 10 % of the period); the chord is struck
// again every 60 calls so that it never dies away. The piano is the
// streamed one when CORVINA_RESOURCE_DIR leads to a bank, else the modal
// piano; the run's label says which. Calls are paced to real time so that the
// streaming worker keeps the voices' tails filled, and only the callback
// itself is timed (600 calls, ten strikes, about 3.2 s of audio).
//
// Each figure comes twice: cpu_over_period_pct is the callback thread's own
// CPU time (CLOCK_THREAD_CPUTIME_ID), which a preempting thread (the
// streaming worker on the same core, another program) does not inflate;
// wall_over_period_pct is the wall clock over the same calls, what a device
// deadline sees on this machine at this moment. cpu_median_over_period_pct
// is the median call's CPU time: a call that another thread's cache use
// slowed down moves it least, so it is the one to compare on a busy machine.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio_output/callback.hpp"
#include "audio/discovery.hpp"
#include "input/engine_sender.hpp"
#include "input/output_start.hpp"
#include "input/patches.hpp"

namespace {

using namespace corvina;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRate = 48000;

class TrivialFeed final : public audio::CallbackFeed {
 public:
  void render_entry(std::span<float> left, std::span<float> right) override {
    for (std::size_t i = 0; i < left.size(); ++i) {
      left[i] = 0.25f;
      right[i] = -0.25f;
    }
  }
  void set_playback_estimate(std::optional<std::chrono::nanoseconds>) override {}
};

audio::CallbackState callback_state(std::unique_ptr<audio::CallbackFeed> feed, std::uint64_t frames) {
  audio::CallbackState state;
  state.feed = std::move(feed);
  state.sample_rate = kRate;
  state.left.assign(frames, 0.0f);
  state.right.assign(frames, 0.0f);
  state.channels = 2;
  state.chunk_frames = frames;
  return state;
}

double period_seconds(std::size_t frames) { return static_cast<double>(frames) / kRate; }

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void report_shares(benchmark::State& state, double wall, double cpu, std::size_t frames) {
  const double audio = static_cast<double>(state.iterations()) * period_seconds(frames);
  state.counters["wall_over_period_pct"] = 100.0 * wall / audio;
  state.counters["cpu_over_period_pct"] = 100.0 * cpu / audio;
}

template <audio::SampleFormat F>
void BM_Conversion(benchmark::State& state) {
  constexpr std::size_t kFrames = 1024;
  audio::CallbackState callback = callback_state(std::make_unique<TrivialFeed>(), kFrames);
  std::vector<typename audio::SampleType<F>::type> device(kFrames * 2);
  const std::optional<std::chrono::nanoseconds> estimate = std::chrono::nanoseconds(1'000'000);
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    audio::render_callback<F>(device, callback, estimate, kRate);
    benchmark::DoNotOptimize(device.data());
    benchmark::ClobberMemory();
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  report_shares(state, std::chrono::duration<double>(Clock::now() - start).count(), cpu, kFrames);
}

BENCHMARK(BM_Conversion<audio::SampleFormat::I8>)->Name("Conversion/i8");
BENCHMARK(BM_Conversion<audio::SampleFormat::I16>)->Name("Conversion/i16");
BENCHMARK(BM_Conversion<audio::SampleFormat::I32>)->Name("Conversion/i32");
BENCHMARK(BM_Conversion<audio::SampleFormat::I64>)->Name("Conversion/i64");
BENCHMARK(BM_Conversion<audio::SampleFormat::U8>)->Name("Conversion/u8");
BENCHMARK(BM_Conversion<audio::SampleFormat::U16>)->Name("Conversion/u16");
BENCHMARK(BM_Conversion<audio::SampleFormat::U32>)->Name("Conversion/u32");
BENCHMARK(BM_Conversion<audio::SampleFormat::U64>)->Name("Conversion/u64");
BENCHMARK(BM_Conversion<audio::SampleFormat::F32>)->Name("Conversion/f32");
BENCHMARK(BM_Conversion<audio::SampleFormat::F64>)->Name("Conversion/f64");

app::PianoSource bench_piano() {
  if (!std::getenv("CORVINA_RESOURCE_DIR")) return {};
  auto found = app::bank_discovery::resolve_bank_location(nullptr, nullptr);
  return found ? found->bank : app::PianoSource{};
}

void BM_FourTracksChord(benchmark::State& state) {
  constexpr std::size_t kFrames = 256;
  const app::PianoSource bank = bench_piano();
  const bool streamed = bank.synth_source().kind == synth::PianoSourceKind::Streamed;
  app::OpenRequest request = app::build_open_request(std::nullopt, kFrames, app::MasterGain{}, app::PatchId::StudioGrand, bank);
  app::EngineHandoff handoff;
  auto audio_side =
      app::prepare_plain_output(audio::OutputStreamInfo{"bench", kRate, kFrames, 2}, false, request, handoff);
  auto control = handoff.receive(std::chrono::milliseconds(0));
  if (!audio_side || !control) {
    state.SkipWithError("the performance engine could not be built");
    return;
  }
  audio::CallbackState callback = callback_state(std::move(audio_side->feed), kFrames);
  auto strike = [&] {
    for (std::uint8_t key = 48; key < 72; ++key) {
      control->engine.try_send(app::to_engine_command(app::EngineRecord::note_off(0, key)));
      control->engine.try_send(app::to_engine_command(app::EngineRecord::note_on(0, key, 0.7f)));
    }
  };
  strike();
  std::vector<float> device(kFrames * 2);
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period_seconds(kFrames)));
  // Let the chord start and the first tails stream in.
  for (int i = 0; i < 20; ++i) {
    audio::render_callback<audio::SampleFormat::F32>(device, callback, std::nullopt, kRate);
    std::this_thread::sleep_for(period);
  }
  double wall = 0.0;
  double cpu = 0.0;
  std::vector<double> per_call;
  per_call.reserve(static_cast<std::size_t>(state.max_iterations));
  std::uint32_t fewest_voices = control->engine.telemetry().active_voices();
  std::uint64_t call = 0;
  for (auto _ : state) {
    // The test bank's tones are short: strike the chord again every 60 calls
    // (0.32 s) so that it keeps sounding.
    if (++call % 60 == 0) strike();
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    audio::render_callback<audio::SampleFormat::F32>(device, callback, std::nullopt, kRate);
    const double cpu_took = thread_cpu_seconds() - cpu_start;
    const auto took = Clock::now() - start;
    benchmark::DoNotOptimize(device.data());
    state.SetIterationTime(cpu_took);
    wall += std::chrono::duration<double>(took).count();
    cpu += cpu_took;
    per_call.push_back(cpu_took);
    fewest_voices = std::min(fewest_voices, control->engine.telemetry().active_voices());
    if (took < period) std::this_thread::sleep_for(period - took);
  }
  state.SetLabel(streamed ? "streamed piano" : "modal piano");
  report_shares(state, wall, cpu, kFrames);
  if (!per_call.empty()) {
    const auto middle = per_call.begin() + static_cast<std::ptrdiff_t>(per_call.size() / 2);
    std::nth_element(per_call.begin(), middle, per_call.end());
    state.counters["cpu_median_over_period_pct"] = 100.0 * *middle / period_seconds(kFrames);
  }
  state.counters["fewest_voices"] = fewest_voices;
}

BENCHMARK(BM_FourTracksChord)->UseManualTime()->Iterations(600);

}  // namespace

BENCHMARK_MAIN();
