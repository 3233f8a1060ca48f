// Process memory by owner for a streamed piano over generated sample files:
// the anonymous resident memory the process gains at each step (bank ready
// with its prefixes, two 48-voice pianos with their rings and workers, a
// 24-note chord with its streams open), next to what each owner declares.
// "step_minus_declared_mib" is what the steps added beyond the declared
// figures: negative while ring pages the worker has not written yet are not
// resident (each ring is its own mapping of zero pages). The ring, stack and
// heap rows are what those owners report themselves.
// The process's resident memory by owner at the end (the prefixes, the
// rings' resident pages, thread stacks, mapped files, the rest) is the label
// and the counters "owner:<name>"; the window's owners are in
// bench_window_frame's BM_WindowMemoryByOwner.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>

#include "../cores/synth-core/tests/streamed_fixture.hpp"
#include "app/memory_report.hpp"
#include "sync/memory.hpp"
#include "synth/instruments/piano/piano_instrument.hpp"
#include "synth/instruments/piano_streaming/ring_memory.hpp"

namespace {

using namespace corvina::synth;
constexpr double kMiB = 1024.0 * 1024.0;

// Resident anonymous bytes.
double anonymous_bytes() {
  const auto totals = corvina::app::memory::read_totals();
  if (!totals) throw std::runtime_error(totals.error());
  return double(totals->anonymous);
}

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n;
}

void BM_MemoryByOwner(benchmark::State& state) {
  testing::FixtureDir dir{"bench-memory"};
  std::vector<testing::AssetSpec> specs;
  for (int i = 0; i < 8; ++i) {
    auto path = dir / ("s" + std::to_string(i) + ".ogg");
    testing::write_ogg(path, testing::make_tone(48000, 2, 6 * 48000, 110.0 * (i + 2), 3 + i), 48000);
    specs.push_back({path, 48000, 2, 6 * 48000});
  }
  const std::vector<StreamedLayer> layers = testing::six_key_layers(8);
  for (auto _ : state) {
    const double a0 = anonymous_bytes();
    auto bank = std::make_shared<const StreamedPianoBank>(testing::make_bank(specs, {}, std::nullopt, layers));
    const double a1 = anonymous_bytes();
    const int threads0 = thread_count();
    std::vector<std::unique_ptr<PianoInstrument>> pianos;
    for (int p = 0; p < 2; ++p) {
      auto piano = PianoInstrument::create(48, PianoSource::from_streamed(bank), PianoSettings{}, 48000.0f);
      if (!piano) throw std::runtime_error(piano.error());
      pianos.push_back(std::move(*piano));
    }
    const double a2 = anonymous_bytes();
    const int workers = thread_count() - threads0;
    const double rings_idle = static_cast<double>(ring_memory::figures().resident_bytes);
    for (int k = 0; k < 24; ++k) pianos[0]->note_on(static_cast<std::uint8_t>(36 + 2 * k), 0.0f, 0.8f);
    std::vector<float> l(256), r(256);
    // Render until the worker has opened the chord's streams (or 2 s pass).
    for (int b = 0; b < 400 && bank->stats()->open_streams() < 24; ++b) {
      pianos[0]->render(l, r);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double a3 = anonymous_bytes();
    const double open = static_cast<double>(bank->stats()->open_streams());
    const double prefixes = static_cast<double>(bank->prefix_bytes());
    const double rings = static_cast<double>(bank->allocated_ring_bytes());
    state.counters["anon_total_mib"] = a3 / kMiB;
    state.counters["prefixes_declared_mib"] = prefixes / kMiB;
    state.counters["bank_step_mib"] = (a1 - a0) / kMiB;
    state.counters["rings_declared_mib"] = rings / kMiB;
    state.counters["pianos_step_mib"] = (a2 - a1) / kMiB;
    state.counters["worker_threads"] = workers;
    state.counters["open_streams"] = open;
    state.counters["decode_per_stream_kib"] = open > 0 ? (a3 - a2) / open / 1024.0 : 0.0;
    state.counters["step_minus_declared_mib"] = ((a1 - a0) - prefixes + (a2 - a1) - rings) / kMiB;
    state.counters["rings_resident_idle_mib"] = rings_idle / kMiB;
    state.counters["rings_resident_chord_mib"] = static_cast<double>(ring_memory::figures().resident_bytes) / kMiB;
    double stacks = 0.0;
    for (const auto& t : corvina::sync::named_thread_stacks()) stacks += static_cast<double>(t.resident_bytes);
    state.counters["named_stacks_resident_kib"] = stacks / 1024.0;
    const corvina::sync::HeapFigures heap = corvina::sync::heap_figures();
    state.counters["heap_in_use_mib"] = static_cast<double>(heap.in_use_bytes) / kMiB;
    state.counters["heap_free_kept_mib"] = static_cast<double>(heap.free_bytes) / kMiB;
    const corvina::app::memory::Owner declared[] = {{"attack prefixes", bank->prefix_bytes()},
                                                    {"tail rings", ring_memory::figures().resident_bytes}};
    const auto report = corvina::app::memory::report_process(declared);
    if (!report) {
      state.SkipWithError(report.error().c_str());
      break;
    }
    for (const auto& o : report->owners) state.counters["owner:" + o.name] = double(o.bytes) / kMiB;
    state.counters["owner:the rest"] = double(report->rest) / kMiB;
    state.SetLabel(corvina::app::memory::describe(*report));
  }
}
BENCHMARK(BM_MemoryByOwner)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
