// Render cost of an ordinary engine, as render time over audio time:
// four idle tracks, and four sounding test tracks (16 voices each, 64 in
// all). The sounding case also renders the same instruments directly, in the
// same process, so the engine's own share (the spine overhead) is reported
// apart from the instruments' cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "../cores/synth-core/tests/support/test_instrument.hpp"
#include "synth/engine/engine.hpp"

namespace {

using corvina::synth::Instrument;
using corvina::synth::SynthEngine;
using corvina::synth::TrackDescription;
using corvina::synth::TrackInstrumentResult;
using corvina::synth::TrackSetSpec;
using corvina::synth::testing_support::TestInstrument;

constexpr float kRate = 48000.0f;
constexpr int kTracks = 4;
constexpr int kVoicesPerTrack = 16;

TrackSetSpec four_tracks() {
  TrackSetSpec spec;
  for (int t = 0; t < kTracks; ++t) {
    TrackDescription d;
    d.kind = 6;
    d.level = 0.25f;
    d.build = [](float rate, const corvina::dsp::SynthesisMemoryBudget*) -> TrackInstrumentResult {
      return std::unique_ptr<Instrument>(std::make_unique<TestInstrument>(rate));
    };
    spec.tracks.push_back(std::move(d));
  }
  return spec;
}

void start_voices(Instrument& instrument, int track) {
  for (int v = 0; v < kVoicesPerTrack; ++v)
    instrument.note_on(static_cast<std::uint8_t>(36 + track * kVoicesPerTrack + v), 0.0f, 0.05f);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void report(benchmark::State& state, double engine_seconds, double reference_seconds, std::size_t frames) {
  const double audio = static_cast<double>(state.iterations()) * static_cast<double>(frames) / kRate;
  state.counters["render_over_audio_pct"] = 100.0 * engine_seconds / audio;
  if (reference_seconds > 0.0) {
    state.counters["instruments_over_audio_pct"] = 100.0 * reference_seconds / audio;
    state.counters["spine_over_audio_pct"] = 100.0 * (engine_seconds - reference_seconds) / audio;
  }
}

void BM_IdleTracks(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  auto engine = SynthEngine::ordinary(four_tracks(), kRate);
  std::vector<float> left(frames), right(frames);
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    engine.render_block(left, right, {});
    spent += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(left.data());
  }
  report(state, seconds(spent), 0.0, frames);
}

void BM_SoundingTracks(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  auto engine = SynthEngine::ordinary(four_tracks(), kRate);
  for (int t = 0; t < kTracks; ++t) start_voices(*engine.tracks()[t].instrument, t);

  // The reference: the same instruments rendered straight into one mix, in
  // the engine's 256-frame segments.
  std::vector<std::unique_ptr<TestInstrument>> direct;
  for (int t = 0; t < kTracks; ++t) {
    direct.push_back(std::make_unique<TestInstrument>(kRate));
    start_voices(*direct.back(), t);
  }
  std::vector<float> left(frames), right(frames), scratch_l(256), scratch_r(256);
  std::chrono::steady_clock::duration spent{}, reference{};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    engine.render_block(left, right, {});
    spent += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(left.data());

    start = std::chrono::steady_clock::now();
    for (std::size_t pos = 0; pos < frames; pos += 256) {
      const std::size_t n = std::min<std::size_t>(256, frames - pos);
      for (auto& instrument : direct) {
        std::fill_n(scratch_l.begin(), n, 0.0f);
        std::fill_n(scratch_r.begin(), n, 0.0f);
        instrument->render(std::span(scratch_l).first(n), std::span(scratch_r).first(n));
        for (std::size_t i = 0; i < n; ++i) {
          left[pos + i] += scratch_l[i];
          right[pos + i] += scratch_r[i];
        }
      }
    }
    reference += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(left.data());
    for (auto& instrument : direct) instrument->clear_calls();
    for (int t = 0; t < kTracks; ++t)
      static_cast<TestInstrument&>(*engine.tracks()[t].instrument).clear_calls();
  }
  report(state, seconds(spent), seconds(reference), frames);
}

BENCHMARK(BM_IdleTracks)->Arg(256)->Arg(512);
BENCHMARK(BM_SoundingTracks)->Arg(256)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
