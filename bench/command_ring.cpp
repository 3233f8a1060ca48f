// Engine command ring: push/pop throughput between two threads, and the cost
// of a render call that drains 256 commands, both as time per command.
// Target: under 50 ns per command end to end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "synth/output/engine_output.hpp"

namespace sy = corvina::synth;

namespace {

// Does as little as an instrument can, so the figures are the ring's and
// the renderer's own.
class QuietInstrument final : public sy::Instrument {
 public:
  void note_on(std::uint8_t, float, float) override { ++notes_; }
  void note_off(std::uint8_t) override { ++notes_; }
  void release_all() override {}
  void silence_all() override {}
  void apply_settings(const sy::InstrumentSettings&) override {}
  void render(std::span<float>, std::span<float>) override {}
  bool is_idle() const override { return true; }
  std::uint64_t active_voice_count() const override { return 0; }
  bool key_sounding(std::uint8_t) const override { return false; }
  void reset() override {}

 private:
  std::uint64_t notes_ = 0;
};

sy::EngineCommand command(std::uint64_t i, bool notes = true) {
  if (!notes) return sy::EngineCommand::empty();
  return sy::EngineCommand::track_event(0, i % 2 ? sy::TrackEvent::note_off(60) : sy::TrackEvent::note_on(60, 0, 0.5f));
}

void RingPushPopTwoThreads(benchmark::State& state) {
  constexpr std::uint64_t per_iteration = 1 << 16;
  auto ring = sy::make_engine_command_ring(1024);
  std::uint64_t total = 0;
  for (auto _ : state) {
    std::thread producer([&] {
      for (std::uint64_t i = 0; i < per_iteration;) {
        if (ring->try_push(command(i))) ++i;
        else std::this_thread::yield();
      }
    });
    std::array<sy::EngineCommand, 64> batch;
    std::uint64_t taken = 0;
    while (taken < per_iteration) {
      const std::size_t k = ring->pop_batch(batch);
      if (k == 0) std::this_thread::yield();
      taken += k;
    }
    benchmark::DoNotOptimize(batch[0].kind);
    producer.join();
    total += per_iteration;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["ns_per_command"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(RingPushPopTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// One control-side push of 256 commands and the render call that drains
// them, against the same render call with an empty ring.
void RenderCallDraining256(benchmark::State& state) {
  sy::TrackSetSpec track_set;
  sy::TrackDescription track;
  track.kind = 6;
  track.build = [](float, const corvina::dsp::SynthesisMemoryBudget*) -> sy::TrackInstrumentResult {
    return std::unique_ptr<sy::Instrument>(std::make_unique<QuietInstrument>());
  };
  track_set.tracks.push_back(std::move(track));
  sy::OutputOptions options;
  options.command_capacity = 1024;
  auto parts = sy::build_engine_output(sy::SynthEngine::ordinary(track_set, 48000.0f), options);
  if (!parts) {
    state.SkipWithError(parts.error().text.c_str());
    return;
  }
  std::vector<float> left(64), right(64);
  std::chrono::nanoseconds with_commands{0}, empty{0};
  std::uint64_t commands = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < 256; ++i) parts->output.try_send(command(i, state.range(0) != 0));
    sy::output_render_entry(parts->feed, left, right);
    const auto t1 = std::chrono::steady_clock::now();
    sy::output_render_entry(parts->feed, left, right);
    const auto t2 = std::chrono::steady_clock::now();
    with_commands += t1 - t0;
    empty += t2 - t1;
    commands += 256;
  }
  const double n = static_cast<double>(commands);
  state.counters["ns_per_command_end_to_end"] = static_cast<double>(with_commands.count()) / n;
  state.counters["ns_per_command_over_empty_call"] =
      static_cast<double>((with_commands - empty).count()) / n;
  state.counters["call_with_256_over_empty_call"] =
      static_cast<double>(with_commands.count()) / static_cast<double>(std::max<std::int64_t>(empty.count(), 1));
}
// Argument 1: note-on/off track events; 0: empty commands (the ring and the
// renderer alone, without the engine's work per command).
BENCHMARK(RenderCallDraining256)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
