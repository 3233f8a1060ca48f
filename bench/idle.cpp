// The whole program's cost while nothing happens: the performance actor as
// the program starts it (real output starter, device lister and MIDI back-end)
// playing into the paced test device, a streamed bank over generated sample
// files (so both piano tracks run their streaming workers), the device
// callback rendering the four tracks' silence, and the MIDI lifecycle worker.
// No window: it only draws on events and costs nothing when idle.
//
// Reported: the process's processor time over wall time (absolute, % of a
// core), split by thread from /proc/self/task/*/schedstat, and over a bare
// schedule of the same waits measured in the same run: one thread waiting
// 0.75 ms on a condition, two sleeping 1 ms, one waking once per device
// period. "idle_over_bare" is the figure that carries from machine to machine
// (a wake-up costs very different amounts on different machines), and the
// wake-ups per second beside their bare count do not depend on the machine at
// all. Each figure is the median over the iterations.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <pthread.h>
#include <unistd.h>

#include "../cores/synth-core/tests/streamed_fixture.hpp"
#include "alsa_test_config.hpp"
#include "median.hpp"
#include "audio/streamed_link.hpp"
#include "input/device_services.hpp"
#include "input/handle.hpp"

namespace {

using namespace corvina;
using Clock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::seconds(2);
constexpr auto kSettle = std::chrono::milliseconds(700);

double process_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct ThreadFigures {
  double ns = 0.0;    // processor time
  double runs = 0.0;  // times it was put on a processor: its wake-ups, near enough
};

// Per thread name, from the kernel's scheduler figures.
std::map<std::string, ThreadFigures> thread_figures() {
  std::map<std::string, ThreadFigures> by_name;
  DIR* d = opendir("/proc/self/task");
  if (!d) return by_name;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::ifstream comm(task + "/comm");
    std::getline(comm, name);
    double ns = 0.0, waited = 0.0, runs = 0.0;
    std::ifstream(task + "/schedstat") >> ns >> waited >> runs;
    by_name[name].ns += ns;
    by_name[name].runs += runs;
  }
  closedir(d);
  return by_name;
}

struct Fixture {
  synth::testing::FixtureDir dir{"bench-idle"};
  audio::testing::AlsaTestConfig alsa = [this] {
    // The default device is the paced one itself, not its capture to a file.
    auto config = audio::testing::write_alsa_test_config(dir.path() / "config", false);
    std::ofstream(config.root / "alsa" / "asoundrc", std::ios::app) << "pcm.!default { type plug slave.pcm \"paced\" }\n";
    return config;
  }();
  app::BankOutcome bank;

  Fixture() {
    std::vector<synth::testing::AssetSpec> specs;
    std::vector<synth::StreamedLayer> layers;
    for (int i = 0; i < 4; ++i) {
      auto path = dir / ("s" + std::to_string(i) + ".ogg");
      synth::testing::write_ogg(path, synth::testing::make_tone(48000, 2, 2 * 48000, 110.0 * (i + 2), 3 + i), 48000);
      specs.push_back({path, 48000, 2, 2 * 48000});
      synth::StreamedLayer l;
      l.asset = static_cast<std::uint16_t>(i);
      l.key_low = static_cast<std::uint8_t>(21 + 22 * i);
      l.key_high = static_cast<std::uint8_t>(42 + 22 * i);
      l.root = static_cast<std::uint8_t>(30 + 22 * i);
      layers.push_back(l);
    }
    synth::StreamedPianoConfig config;
    config.max_voices = 48;
    auto streamed = std::make_shared<app::StreamedBank>();
    streamed->piano =
        std::make_shared<const synth::StreamedPianoBank>(synth::testing::make_bank(specs, config, std::nullopt, layers));
    bank.bank.kind = app::PianoSource::Kind::Streamed;
    bank.bank.streamed = std::move(streamed);
    bank.label = "generated bank";
    bank.status = app::BankReady{app::ExternalManifestSource{dir.path().string(), "manifest.json"}};
    // ALSA reads its configuration once, at its first call: before the actor.
    audio::testing::use_alsa_test_config(alsa);
  }
};

struct Share {
  double process = 0.0;                  // over wall
  double runs_per_second = 0.0;          // every thread's
  std::map<std::string, double> thread;  // over wall
};

template <typename Body>
Share measure(Body&& idle_for) {
  const auto t0 = thread_figures();
  const double p0 = process_seconds();
  const auto w0 = Clock::now();
  idle_for(kWindow);
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  const double p1 = process_seconds();
  const auto t1 = thread_figures();
  Share s;
  s.process = (p1 - p0) / wall;
  for (const auto& [name, figures] : t1) {
    const auto before = t0.find(name);
    const ThreadFigures start = before == t0.end() ? ThreadFigures{} : before->second;
    s.thread[name] = (figures.ns - start.ns) * 1e-9 / wall;
    s.runs_per_second += (figures.runs - start.runs) / wall;
  }
  return s;
}

// One thread waiting 0.75 ms on a condition, two sleeping 1 ms, one woken
// once per `period`: the waits the program's own threads are built on.
Share bare_schedule(std::chrono::nanoseconds period) {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::thread waiter([&] {
    pthread_setname_np(pthread_self(), "bare wait");
    std::unique_lock lock(mutex);
    while (!stop.load(std::memory_order_acquire)) {
      cv.wait_until(lock, Clock::now() + std::chrono::microseconds(750), [] { return false; });
    }
  });
  auto sleeper = [&] {
    pthread_setname_np(pthread_self(), "bare sleep");
    while (!stop.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread s1(sleeper), s2(sleeper);
  std::thread periodic([&] {
    pthread_setname_np(pthread_self(), "bare period");
    auto next = Clock::now();
    while (!stop.load(std::memory_order_acquire)) {
      next += period;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Share s = measure([](auto window) { std::this_thread::sleep_for(window); });
  stop.store(true, std::memory_order_release);
  for (std::thread* t : {&waiter, &s1, &s2, &periodic}) t->join();
  return s;
}

double share_of(const Share& s, std::string_view prefix) {
  double sum = 0.0;
  for (const auto& [name, share] : s.thread) sum += name.starts_with(prefix) ? share : 0.0;
  return sum;
}

void BM_ProgramIdle(benchmark::State& state) {
  static Fixture fixture;
  std::map<std::string, std::vector<double>> figures;
  for (auto _ : state) {
    Share program;
    std::chrono::nanoseconds period{};
    {
      app::ActorServices services = app::performance_services();
      services.discover_bank = [&](const app::BankProgress&, const app::CancelToken&) {
        return std::optional<app::BankOutcome>(fixture.bank);
      };
      services.environment = [](std::string_view) { return std::optional<std::string>(); };
      app::PerformanceHandle handle = app::PerformanceHandle::start_for_smoke(
          app::AudioSettings{}, app::PatchId::StudioGrand, app::MasterGain{}, std::move(services));
      const auto limit = Clock::now() + std::chrono::seconds(20);
      while (Clock::now() < limit) {
        handle.poll_status();
        if (handle.status().audio.ready()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const auto* ready = handle.status().audio.ready();
      if (!ready || ready->sample_rate == 0) {
        state.SkipWithError("the paced output did not start");
        return;
      }
      const std::uint32_t frames = ready->device_period_frames ? ready->device_period_frames : ready->buffer_frames;
      period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * frames / ready->sample_rate));
      // The device scan, the opener and the first MIDI listing end first.
      std::this_thread::sleep_for(kSettle);
      program = measure([](auto window) { std::this_thread::sleep_for(window); });
      handle.shutdown(std::chrono::seconds(2));
    }
    const Share waits = bare_schedule(period);
    const double actor = share_of(program, "corvina perform");
    const double workers = share_of(program, "velmora-piano-s");
    const double callback = share_of(program, "corvina audio c");
    figures["idle_pct_of_core"].push_back(100.0 * program.process);
    figures["bare_waits_pct_of_core"].push_back(100.0 * waits.process);
    figures["idle_over_bare"].push_back(program.process / waits.process);
    figures["wakeups_per_s"].push_back(program.runs_per_second);
    figures["bare_wakeups_per_s"].push_back(waits.runs_per_second);
    figures["actor_pct"].push_back(100.0 * actor);
    figures["workers_pct"].push_back(100.0 * workers);
    figures["callback_pct"].push_back(100.0 * callback);
    figures["output_pct"].push_back(100.0 * share_of(program, "velmora output"));
    figures["midi_pct"].push_back(100.0 * share_of(program, "corvina midi"));
    // Each of the program's waiting threads over its bare counterpart.
    figures["actor_over_bare_wait"].push_back(actor / share_of(waits, "bare wait"));
    figures["workers_over_bare_sleeps"].push_back(workers / share_of(waits, "bare sleep"));
    figures["callback_over_bare_period"].push_back(callback / share_of(waits, "bare period"));
  }
  // The machine's load moves a wake-up's cost between runs: each figure is
  // the median over the iterations.
  for (auto& [name, values] : figures) state.counters[name] = bench::median(values);
}
BENCHMARK(BM_ProgramIdle)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
