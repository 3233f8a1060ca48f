// The performance actor's cost: one full pass with 256 window commands and
// 256 MIDI messages waiting, reported per action and as a ratio to the
// 0.25 ms pass budget; the merge of one action with its engine records; and
// the idle actor: one pass with nothing to do, and the waiting loop's
// processor time over a bare loop of the same 0.75 ms waits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <time.h>

#include "input/actor.hpp"
#include "input/engine_queue.hpp"
#include "performance/adapter.hpp"

namespace corvina::app {
namespace {

class AcceptingOutput final : public RunningOutput {
 public:
  bool try_send(const EngineRecord&) noexcept override { return true; }
  std::optional<std::string> failure_text() override { return std::nullopt; }
  std::optional<std::string> stream_detail() override { return std::nullopt; }
  OutputStreamInfo info() const override { return {"bench", 48000, 256, 2}; }
  EngineFigures telemetry() const override { return {}; }
};

class AcceptingStarter final : public OutputStarter {
 public:
  OpenResult start(const OpenRequest&) override { return std::make_unique<AcceptingOutput>(); }
};

class NoDevices final : public AudioDeviceLister {
 public:
  std::expected<std::vector<OutputDeviceEntry>, AudioOutputError> list_outputs() override {
    return std::vector<OutputDeviceEntry>{{"default", true}};
  }
};

class SilentMidi final : public MidiBackend {
 public:
  // Listing succeeds with no ports while connect fails, so no message comes from this backend;
  // BM_ActorPass calls the input callback directly instead.
  std::expected<MidiPortList, std::string> list_ports() override { return MidiPortList{}; }
  std::expected<std::pair<std::string, std::string>, std::string> connect(const std::string&, std::uint32_t,
                                                                          const MidiSharedHandles&) override {
    return std::unexpected(std::string("none"));
  }
  void disconnect() override {}
};

class SilentMidiFactory final : public MidiBackendFactory {
 public:
  std::unique_ptr<MidiBackend> create() const override { return std::make_unique<SilentMidi>(); }
};

// An actor whose output is open, over stand-in devices.
struct ReadyActor {
  CommandChannel::Sender sender;
  std::shared_ptr<SharedActorControls> controls = std::make_shared<SharedActorControls>([] {}, MasterGain{});
  std::unique_ptr<PerformanceActor> actor;

  ReadyActor() {
    auto [tx, receiver] = CommandChannel::create(512);
    sender = std::move(tx);
    auto cell = std::make_shared<PerformanceStatusCell>();
    ActorServices services;
    services.starter = std::make_shared<AcceptingStarter>();
    services.lister = std::make_shared<NoDevices>();
    services.midi = std::make_shared<SilentMidiFactory>();
    // Every variable reads as unset, so the machine's own environment can't reach the actor
    // through this lookup.
    services.environment = [](std::string_view) { return std::optional<std::string>(); };
    services = std::move(services).completed();
    BankOutcome bank;
    bank.label = "bench";
    actor = std::make_unique<PerformanceActor>(std::move(receiver), bank, AudioSettings{}, cell, controls, services,
                                               MasterGain{}, PatchId::StudioGrand);
    actor->prologue();
    while (!actor->audio_state().ready()) actor->pass(false);
  }
};

void BM_ActorPass(benchmark::State& state) {
  ReadyActor ready;
  auto& sender = ready.sender;
  PerformanceActor& actor = *ready.actor;

  const auto& handles = actor.midi().shared_handles();
  const CommandSource key = CommandSource::named("Z");
  double pass_seconds = 0.0;
  std::uint64_t passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // 128 on/off pairs make the 256 commands. Notes run from 36 to 83 and then wrap: i = 47 gives
    // 83, i = 48 gives 36 again. Filling happens with the timer paused, so only the pass is
    // measured.
    for (int i = 0; i < 128; ++i) {
      const auto note = static_cast<std::uint8_t>(36 + i % 48);
      sender.try_send(PerformanceCommand::note_on(note, 0.6f, key));
      sender.try_send(PerformanceCommand::note_off(note, key));
    }
    // Built anew for each iteration, so it carries the generation current at that moment.
    midi::MidiCallbackContext context{handles.ring, handles.counters, actor.midi().generation()};
    for (int i = 0; i < 128; ++i) {
      const std::uint8_t note = static_cast<std::uint8_t>(40 + i % 40);
      // Note-on and note-off status bytes for the first MIDI channel; with notes 40 to 79 these
      // pairs add the other 256 actions.
      const std::uint8_t on[3] = {0x90, note, 100};
      const std::uint8_t off[3] = {0x80, note, 0};
      midi::midi_input_callback(context, 1, on);
      midi::midi_input_callback(context, 2, off);
    }
    state.ResumeTiming();
    // A separate clock inside the resumed section keeps the cost of PauseTiming and ResumeTiming
    // out of the counters below.
    const auto begin = std::chrono::steady_clock::now();
    actor.pass(false);
    pass_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ++passes;
    state.PauseTiming();
    // Let the rest of this pass's records reach the output before the next.
    const auto t = std::chrono::steady_clock::now();
    actor.sync_output(t);
    actor.sync_output(t);
    state.ResumeTiming();
  }
  actor.exit_sequence();
  // With no passes the divisor becomes 1 and the result is 0 rather than a division by zero.
  const double per_pass = pass_seconds / static_cast<double>(passes ? passes : 1);
  state.counters["pass_us"] = per_pass * 1e6;
  // The budget in seconds: a pass of 125 us gives 0.5, and anything above 1 overruns it.
  state.counters["pass_over_budget"] = per_pass / 250e-6;
  // 512 is the 256 commands plus the 256 messages, so it must change with the loops above; a pass
  // of 51.2 us gives 100 ns.
  state.counters["ns_per_action"] = per_pass / 512.0 * 1e9;
  state.SetItemsProcessed(static_cast<std::int64_t>(passes) * 512);
}
BENCHMARK(BM_ActorPass)->Unit(benchmark::kMicrosecond);

class CountingSink final : public EngineCommandSink {
 public:
  bool try_send(const EngineRecord&) noexcept override { return true; }
};

void BM_ApplyAndQueue(benchmark::State& state) {
  // State and queue outlive the iterations, so each one starts from what the last left behind.
  performance::PerformanceState performance;
  PendingEngineQueue queue;
  CountingSink sink;
  std::uint64_t actions = 0;
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) {
      // Notes cover 21 to 108 and slots 2 to 17; even i strikes and odd i releases.
      const auto note = static_cast<std::uint8_t>(21 + i % 88);
      const auto slot = static_cast<std::uint8_t>(2 + i % 16);
      const auto word = (i & 1) ? midi::make_action(midi::ActionKind::NoteOff, slot, note)
                                : midi::make_action(midi::ActionKind::NoteOn, slot, note, 0.7f);
      const midi::ActionBatch batch = performance::PerformanceAdapter::apply_midi_state_batch(performance, word);
      for (midi::InputChange change : batch.as_slice()) queue.push_change(change, PatchId::ClassicEp, performance);
    }
    actions += 256;
    // One flush follows all 256 actions, so its cost is spread over them in the per-action figure.
    queue.flush(PatchId::ClassicEp, performance, sink);
    benchmark::DoNotOptimize(queue.length());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(actions));
  // Seconds per action: the inverse of the action rate.
  state.counters["s_per_action"] =
      benchmark::Counter(static_cast<double>(actions), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ApplyAndQueue);

// One pass that finds nothing: no command, no MIDI, no device change.
void BM_ActorIdlePass(benchmark::State& state) {
  ReadyActor ready;
  for (auto _ : state) ready.actor->pass(false);
  ready.actor->exit_sequence();
}
BENCHMARK(BM_ActorIdlePass);

// Processor time of the calling thread only; time spent blocked in a wait doesn't count.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The actor's loop with nothing happening for 0.5 s, its thread's processor
// time over wall time, against a thread that only waits 0.75 ms on a
// condition variable in a loop.
void BM_ActorIdleLoop(benchmark::State& state) {
  double idle = 0.0, bare = 0.0;
  constexpr auto kWall = std::chrono::milliseconds(500);
  for (auto _ : state) {
    {
      // The inner block destroys the actor before the bare wait is measured.
      ReadyActor ready;
      double cpu = 0.0;
      std::thread loop([&] {
        const double t0 = thread_seconds();
        const auto end = std::chrono::steady_clock::now() + kWall;
        while (std::chrono::steady_clock::now() < end) ready.actor->pass();
        cpu = thread_seconds() - t0;
      });
      // Joining first makes the thread's write to cpu visible here and leaves the actor to this
      // thread for exit_sequence.
      loop.join();
      // A share of one core: 5 ms of processor time over 0.5 s gives 0.01.
      idle += cpu / std::chrono::duration<double>(kWall).count();
      ready.actor->exit_sequence();
    }
    std::mutex mutex;
    std::condition_variable cv;
    double cpu = 0.0;
    std::thread waiter([&] {
      const double t0 = thread_seconds();
      const auto end = std::chrono::steady_clock::now() + kWall;
      std::unique_lock lock(mutex);
      while (std::chrono::steady_clock::now() < end) {
        // Nothing notifies cv and the predicate is always false, so each wait runs to its timeout
        // even after a spurious wake-up.
        cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::microseconds(750), [] { return false; });
      }
      cpu = thread_seconds() - t0;
    });
    waiter.join();
    bare += cpu / std::chrono::duration<double>(kWall).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["idle_cpu_over_wall"] = idle / n;
  state.counters["bare_wait_cpu_over_wall"] = bare / n;
  // Both are sums over the same iterations, so n cancels out.
  state.counters["idle_over_bare_wait"] = idle / bare;
}
// Each iteration lasts about a second, half for each loop, so the count is fixed at three.
BENCHMARK(BM_ActorIdleLoop)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvina::app

BENCHMARK_MAIN();
