// Render cost of the shipped instruments at 48 kHz, as render time over audio
// time, with 1, 16 and 48 sounding voices; also per voice. Render time is the
// thread's CPU time, so a busy machine's preemption does not count. Targets: FM and
// additive below 0.05 % of one core per voice; 48 modal-piano voices below
// 5 % of one core.
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <vector>

#include "synth/instruments/models/additive.hpp"
#include "synth/instruments/models/fm.hpp"
#include "synth/instruments/piano/piano_instrument.hpp"

namespace {

using namespace corvina::synth;

constexpr float kRate = 48000.0f;
constexpr std::size_t kBlock = 256;

std::unique_ptr<Instrument> make_fm(std::uint64_t voices) {
  FmSettings s;
  s.algorithm = 2;
  s.feedback = 0.2f;
  return std::make_unique<FmInstrument>(voices, s, kRate);
}

std::unique_ptr<Instrument> make_additive(std::uint64_t voices) {
  AdditiveSettings s;  // the glass-piano shape: 12 partials
  s.partials = 12;
  s.tilt = -4.0f;
  s.even_balance = 0.3f;
  s.inharmonicity = 0.008f;
  s.partial_damping = 0.85f;
  s.sustain = 0.5f;
  return std::make_unique<AdditiveInstrument>(voices, s, kRate);
}

std::unique_ptr<Instrument> make_piano(std::uint64_t voices) {
  return std::move(*PianoInstrument::create(voices, PianoSource::modal(), PianoSettings::studio_grand(), kRate));
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void strike(Instrument& instrument, std::int64_t voices) {
  for (std::int64_t v = 0; v < voices; ++v) instrument.note_on(static_cast<std::uint8_t>(36 + v), 0.0f, 0.8f);
}

template <std::unique_ptr<Instrument> (*Make)(std::uint64_t)>
void BM_Instrument(benchmark::State& state) {
  const std::int64_t voices = state.range(0);
  auto instrument = Make(static_cast<std::uint64_t>(voices));
  strike(*instrument, voices);
  std::vector<float> left(kBlock), right(kBlock);
  std::uint64_t blocks = 0;
  double busy = 0.0;
  for (auto _ : state) {
    // Decaying voices (the piano's) are struck again so the count holds.
    if (++blocks % 128 == 0 && instrument->active_voice_count() < static_cast<std::uint64_t>(voices)) {
      strike(*instrument, voices);
    }
    const double start = thread_seconds();
    instrument->render(left, right);
    busy += thread_seconds() - start;
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
  }
  const double audio = static_cast<double>(state.iterations()) * static_cast<double>(kBlock) / kRate;
  state.counters["render_over_audio_pct"] = 100.0 * busy / audio;
  state.counters["per_voice_pct"] = 100.0 * busy / audio / static_cast<double>(voices);
  state.counters["sounding_voices"] = static_cast<double>(instrument->active_voice_count());
}

BENCHMARK(BM_Instrument<make_fm>)->Name("fm")->Arg(1)->Arg(16)->Arg(48);
BENCHMARK(BM_Instrument<make_additive>)->Name("additive")->Arg(1)->Arg(16)->Arg(48);
BENCHMARK(BM_Instrument<make_piano>)->Name("modal_piano")->Arg(1)->Arg(16)->Arg(48);

}  // namespace

BENCHMARK_MAIN();
