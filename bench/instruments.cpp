// Render cost of the instruments at 48 kHz, as render time over audio time,
// with 1, 16 and 48 sounding voices; also per voice. Render time is the
// thread's CPU time, so a busy machine's preemption does not count. Targets: FM and
// additive below 0.05 % of one core per voice; 48 modal-piano voices below
// 5 % of one core; subtractive, pluck, guitar, sampler and the guitar string
// at most the FM voice's 0.08 % per voice (the guitar string is one voice:
// its 16 and 48 runs are that many strings).
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <vector>

#include <cmath>
#include <numbers>

#include "synth/instruments/guitar/guitar.hpp"
#include "synth/instruments/guitar_string/guitar_string.hpp"
#include "synth/instruments/models/additive.hpp"
#include "synth/instruments/models/fm.hpp"
#include "synth/instruments/models/pluck.hpp"
#include "synth/instruments/models/sampler.hpp"
#include "synth/instruments/models/sine_kernels.hpp"
#include "synth/instruments/models/subtractive.hpp"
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

// The electric-piano patch as shipped: no feedback, so every operator runs
// many frames per kernel call.
std::unique_ptr<Instrument> make_classic_ep(std::uint64_t voices) {
  return std::make_unique<FmInstrument>(voices, FmSettings::classic_ep(), kRate);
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

std::unique_ptr<Instrument> make_subtractive(std::uint64_t voices) {
  SubtractiveSettings s;
  s.osc2_shape = 2;
  s.osc2_detune_cents = 7.0f;
  s.vibrato_cents = 10.0f;
  s.noise_level = 0.1f;
  return std::make_unique<SubtractiveInstrument>(voices, s, kRate);
}

std::unique_ptr<Instrument> make_pluck(std::uint64_t voices) {
  PluckSettings s;
  s.decay_seconds = 20.0f;  // rings through the run
  return std::make_unique<PluckInstrument>(voices, s, kRate);
}

std::unique_ptr<Instrument> make_guitar(std::uint64_t voices) {
  GuitarSettings s;
  s.decay_seconds = 20.0f;
  return std::make_unique<GuitarInstrument>(voices, s, kRate);
}

std::unique_ptr<Instrument> make_sampler(std::uint64_t voices) {
  std::vector<float> wave(48000);
  for (std::size_t i = 0; i < wave.size(); ++i) {
    wave[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * static_cast<float>(i) / 44100.0f);
  }
  SamplerSettings s;
  s.looping = true;
  s.loop_start = 1000;
  s.loop_end = 40000;
  return std::make_unique<SamplerInstrument>(voices, *PreparedSample::from_stereo(wave, wave, 44100), s, kRate);
}

// One string per voice asked for, summed: each is its own instrument.
class StringSet final : public Instrument {
 public:
  explicit StringSet(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      GuitarStringSettings s;
      s.string_key = 40;
      s.string_index = static_cast<std::uint8_t>(i);
      s.guitar.decay_seconds = 20.0f;
      strings_.push_back(std::make_unique<GuitarStringInstrument>(s, kRate));
    }
  }
  void note_on(std::uint8_t key, float cents, float velocity) override {
    strings_[next_++ % strings_.size()]->note_on(static_cast<std::uint8_t>(40 + key % 25), cents, velocity);
  }
  void note_off(std::uint8_t) override {}
  void release_all() override {}
  void silence_all() override {}
  void apply_settings(const InstrumentSettings&) override {}
  void render(std::span<float> left, std::span<float> right) override {
    for (auto& s : strings_) s->render(left, right);
  }
  bool is_idle() const override { return active_voice_count() == 0; }
  std::uint64_t active_voice_count() const override {
    std::uint64_t n = 0;
    for (const auto& s : strings_) n += s->active_voice_count();
    return n;
  }
  bool key_sounding(std::uint8_t) const override { return false; }
  void reset() override {}

 private:
  std::vector<std::unique_ptr<GuitarStringInstrument>> strings_;
  std::size_t next_ = 0;
};

std::unique_ptr<Instrument> make_guitar_string(std::uint64_t voices) { return std::make_unique<StringSet>(voices); }

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void strike(Instrument& instrument, std::int64_t voices) {
  for (std::int64_t v = 0; v < voices; ++v) instrument.note_on(static_cast<std::uint8_t>(36 + v), 0.0f, 0.8f);
}

// The models' voices run the host's widest kernels; a row may ask for a
// narrower path so that hosts without it can be compared.
template <typename Model>
bool force_path(Instrument& instrument, KernelPath path) {
  auto* model = dynamic_cast<Model*>(&instrument);
  if (model == nullptr) return false;
  for (auto& voice : model->pool().voices()) {
    if (!voice.use_kernel_path(path)) return false;
  }
  return true;
}

// `forced`: the kernel path every voice runs, or null for the host's own.
template <std::unique_ptr<Instrument> (*Make)(std::uint64_t)>
void run_instrument(benchmark::State& state, const KernelPath* forced) {
  const std::int64_t voices = state.range(0);
  auto instrument = Make(static_cast<std::uint64_t>(voices));
  if (forced != nullptr) {
    if (!kernel_path_supported(*forced)) {
      state.SkipWithError("this host cannot run the path");
      return;
    }
    if (!force_path<AdditiveInstrument>(*instrument, *forced) &&
        !force_path<SubtractiveInstrument>(*instrument, *forced) && !force_path<FmInstrument>(*instrument, *forced)) {
      state.SkipWithError("the model has no kernel paths");
      return;
    }
  }
  strike(*instrument, voices);
  std::vector<float> left(kBlock), right(kBlock);
  std::uint64_t blocks = 0;
  double busy = 0.0;
  // The clock is read around runs of 128 blocks, not each block: on a
  // virtual machine a read is a system call that would cost a single voice
  // a third of its figure.
  double start = thread_seconds();
  for (auto _ : state) {
    // Decaying voices (the piano's) are struck again so the count holds.
    if (++blocks % 128 == 0) {
      busy += thread_seconds() - start;
      if (instrument->active_voice_count() < static_cast<std::uint64_t>(voices)) strike(*instrument, voices);
      start = thread_seconds();
    }
    instrument->render(left, right);
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
  }
  busy += thread_seconds() - start;
  const double audio = static_cast<double>(state.iterations()) * static_cast<double>(kBlock) / kRate;
  state.counters["render_over_audio_pct"] = 100.0 * busy / audio;
  state.counters["per_voice_pct"] = 100.0 * busy / audio / static_cast<double>(voices);
  state.counters["sounding_voices"] = static_cast<double>(instrument->active_voice_count());
}

template <std::unique_ptr<Instrument> (*Make)(std::uint64_t)>
void BM_Instrument(benchmark::State& state) {
  run_instrument<Make>(state, nullptr);
}

template <std::unique_ptr<Instrument> (*Make)(std::uint64_t)>
void BM_InstrumentAvx2(benchmark::State& state) {
  const KernelPath path = KernelPath::Avx2;
  run_instrument<Make>(state, &path);
}

BENCHMARK(BM_Instrument<make_fm>)->Name("fm")->Arg(1)->Arg(16)->Arg(48);
BENCHMARK(BM_Instrument<make_classic_ep>)->Name("fm_classic_ep")->Arg(1)->Arg(16)->Arg(48);
BENCHMARK(BM_Instrument<make_additive>)->Name("additive")->Arg(1)->Arg(16)->Arg(48);
BENCHMARK(BM_Instrument<make_piano>)->Name("modal_piano")->Arg(1)->Arg(16)->Arg(48);
BENCHMARK(BM_Instrument<make_subtractive>)->Name("subtractive")->Arg(1)->Arg(16)->Arg(48);
// The same voices on the AVX2 kernels, for hosts without AVX-512.
BENCHMARK(BM_InstrumentAvx2<make_fm>)->Name("fm_avx2")->Arg(1)->Arg(16)->Arg(48);
BENCHMARK(BM_InstrumentAvx2<make_classic_ep>)->Name("fm_classic_ep_avx2")->Arg(1)->Arg(16)->Arg(48);
BENCHMARK(BM_InstrumentAvx2<make_additive>)->Name("additive_avx2")->Arg(1)->Arg(16)->Arg(48);
BENCHMARK(BM_InstrumentAvx2<make_subtractive>)->Name("subtractive_avx2")->Arg(1)->Arg(16)->Arg(48);
BENCHMARK(BM_Instrument<make_pluck>)->Name("pluck")->Arg(1)->Arg(16)->Arg(48);
BENCHMARK(BM_Instrument<make_guitar>)->Name("guitar")->Arg(1)->Arg(16)->Arg(48);
BENCHMARK(BM_Instrument<make_sampler>)->Name("sampler")->Arg(1)->Arg(16)->Arg(48);
BENCHMARK(BM_Instrument<make_guitar_string>)->Name("guitar_string")->Arg(1)->Arg(16)->Arg(48);

}  // namespace

BENCHMARK_MAIN();
