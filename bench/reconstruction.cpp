// Reconstructed phase sources: the cost of one "reconstructed20" FM sample
// per kernel form, per call and through the node's span form, and of one
// "legacy_point" sample ("period_fraction" = time per sample over a 48 kHz
// period), the point decimator's span form alone beside its per-sample
// push, and, in one run, the alias power of a
// saw through the reconstruction decimator against the node spine's 2-point
// polyBLEP saw and a naive saw oversampled 4x, with their cost ratios and
// times per sample (also of the decimator alone, the reconstructed saw's
// larger share), per kernel form; and
// one "moment20" wavetable sample with constant controls (sine, 64-harmonic
// saw and two-frame morph, built by the geometry builder as a patch's table
// is, so that steady samples go through the cell reader, at 1, 5 and
// 10 kHz): time per sample, work counters per sample and the certified
// enclosure's half-width.
// The same "moment20" sounds through a modular voice (the instrument's path):
// time per sample over a 48 kHz period.
// The FM and moment20 rows also time, within each iteration, a plain 2-point
// polyBLEP saw written here ("over_polyblep": their cost per sample over the
// saw's), so that the host's drift cancels.
// "--cpu=avx2" measures the AVX2 paths on a processor that has AVX-512F.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dsp/numerics/cpu_features.hpp"
#include "filter/fir.hpp"
#include "synth/modular/nodes/fm_operator_node.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/nodes/oscillator_node.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/staged_storage.hpp"
#include "synth/phase_reconstruction/decimator/point_decimator.hpp"
#include "synth/phase_reconstruction/source/moment_source.hpp"
#include "support/harmonic_table_fixture.hpp"

namespace {

using namespace corvina::synth;
constexpr double kRate = 48000.0;

KernelTablesHandle kernels_at(SimdLevel level) {
  return plain_kernel_tables(KernelPaths{level, level, level, static_cast<std::uint8_t>(level != SimdLevel::Scalar)});
}

bool host_runs(SimdLevel level) {
  const corvina::dsp::CpuFeatures& f = corvina::dsp::cpu_features();
  return level == SimdLevel::Scalar || (level == SimdLevel::Wide256 && f.avx) ||
         (level == SimdLevel::Wide512 && f.avx512f && f.avx2);
}

// The plainest band-limited saw: a phase, a ramp and a 2-point polyBLEP.
struct PlainPolyBlepSaw {
  double phase = 0.0;
  double dt = 1000.0 / kRate;
  float next() noexcept {
    phase += dt;
    if (phase >= 1.0) phase -= 1.0;
    double v = 2.0 * phase - 1.0;
    if (phase < dt) {
      const double t = phase / dt;
      v -= t + t - t * t - 1.0;
    } else if (phase > 1.0 - dt) {
      const double t = (phase - 1.0) / dt;
      v -= t * t + t + t + 1.0;
    }
    return static_cast<float>(v);
  }
};

// Seconds spent on 256 samples of the plain saw.
double polyblep_seconds(PlainPolyBlepSaw& saw) {
  const auto start = std::chrono::steady_clock::now();
  float sum = 0.0f;
  for (int i = 0; i < 256; ++i) sum += saw.next();
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `busy` seconds over `samples` samples, beside `blep` seconds over
// `blep_samples` of the plain saw.
void report_period(benchmark::State& state, double busy, std::size_t samples, double blep, std::size_t blep_samples) {
  const double per_sample = busy / static_cast<double>(samples);
  state.counters["ns_per_sample"] = per_sample * 1e9;
  state.counters["period_fraction"] = per_sample * kRate;
  const double blep_per_sample = blep / static_cast<double>(blep_samples);
  state.counters["ns_polyblep"] = blep_per_sample * 1e9;
  state.counters["over_polyblep"] = blep_per_sample > 0.0 ? per_sample / blep_per_sample : 0.0;
}

// 256 samples of `render` per iteration, timed beside the plain saw.
template <typename Render>
void time_fm(benchmark::State& state, Render render) {
  std::size_t samples = 0;
  PlainPolyBlepSaw saw;
  double busy = 0.0, blep = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    render();
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    blep += polyblep_seconds(saw);
    samples += 256;
  }
  report_period(state, busy, samples, blep, samples);
}

// A modulated FM operator: the phase-modulation channel goes through the
// interpolation sums every sample.
void fm_sample(benchmark::State& state, PhaseSourceLaw law, SimdLevel level) {
  const KernelTablesHandle kernels = kernels_at(level);
  FmOperatorNode node = FmOperatorNode::make(law, &kernels, static_cast<float>(kRate), 0.0f);
  const std::vector<float> controls = {1, 0, 0, 1, 2, 0, 0};
  float modulator = 0.0f;
  time_fm(state, [&] {
    for (int i = 0; i < 256; ++i) {
      modulator = modulator > 1.0f ? -1.0f : modulator + 0.01f;
      const float inputs[4] = {440.0f, 0.0f, 0.0f, modulator};
      benchmark::DoNotOptimize(node.render_sample(inputs, controls));
    }
  });
}

// The same modulated operator through its span form, in spans of the
// runtime's length, steady controls as the runtime passes them.
void fm_span(benchmark::State& state, SimdLevel level) {
  const KernelTablesHandle kernels = kernels_at(level);
  FmOperatorNode node = FmOperatorNode::make(PhaseSourceLaw::Reconstructed20, &kernels, static_cast<float>(kRate), 0.0f);
  const std::vector<float> controls = {1, 0, 0, 1, 2, 0, 0};
  constexpr std::size_t kSteps = NodeSpan::kSteps;
  std::vector<float> inputs(4 * kSteps, 0.0f), outputs(kSteps, 0.0f);
  std::fill(inputs.begin(), inputs.begin() + kSteps, 440.0f);
  NodeSpan span;
  span.set_input_block(inputs.data(), 4);
  span.uniform_inputs = 0b0111;
  span.controls = controls.data();
  span.control_stride = 0;
  span.control_count = controls.size();
  span.outputs = outputs.data();
  span.output_count = 1;
  span.steps = kSteps;
  float modulator = 0.0f;
  time_fm(state, [&] {
    for (std::size_t i = 0; i < 256; i += kSteps) {
      for (std::size_t t = 0; t < kSteps; ++t) {
        modulator = modulator > 1.0f ? -1.0f : modulator + 0.01f;
        inputs[3 * kSteps + t] = modulator;
      }
      node.render_span(span);
      benchmark::DoNotOptimize(outputs.data());
      benchmark::ClobberMemory();
    }
  });
}

// The decimator's span form alone: 256 samples per iteration in spans of 32
// (the reconstructed source's batch), and in the same iteration the same
// blocks through the per-sample push ("over_per_sample": span time over
// per-sample time, so that the host's drift cancels).
void decimator_span(benchmark::State& state, SimdLevel level) {
  const KernelTablesHandle kernels = kernels_at(level);
  auto span = std::make_unique<PointDecimator>();
  auto per_sample = std::make_unique<PointDecimator>();
  std::vector<PointDecimator::Block32> blocks(256);
  for (std::size_t t = 0; t < blocks.size(); ++t)
    for (std::size_t i = 0; i < 32; ++i) blocks[t][i] = std::sin(0.013 * static_cast<double>(32 * t + i));
  std::vector<double> out(blocks.size());
  double busy = 0.0, reference = 0.0;
  std::size_t samples = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (std::size_t t = 0; t < blocks.size(); t += 32)
      PointDecimator::push32_span(*span, *kernels.get(), blocks.data() + t, 32, out.data() + t);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    for (std::size_t t = 0; t < blocks.size(); ++t) out[t] = PointDecimator::push32(*per_sample, *kernels.get(), blocks[t]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    reference += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    samples += blocks.size();
  }
  state.counters["ns_per_sample"] = busy / static_cast<double>(samples) * 1e9;
  state.counters["ns_per_sample_push32"] = reference / static_cast<double>(samples) * 1e9;
  state.counters["over_per_sample"] = reference > 0.0 ? busy / reference : 0.0;
}

// The three saws, one output sample per call at 48 kHz.
struct ReconstructedSaw {
  // The 2-point polyBLEP saw evaluated at the 32 sub-sample positions, then
  // the reconstruction's decimator.
  ReconstructedSaw(double f, SimdLevel level) : kernels(kernels_at(level)), dt(f / kRate / 32.0) {}
  double next() {
    PointDecimator::Block32 x;
    for (double& v : x) {
      phase += dt;
      if (phase >= 1.0) phase -= 1.0;
      v = 2.0 * phase - 1.0 - blep(phase, dt);
    }
    return PointDecimator::push32(*decimator, *kernels.get(), x);
  }
  static double blep(double t, double dt) {
    if (t < dt) {
      t /= dt;
      return t + t - t * t - 1.0;
    }
    if (t > 1.0 - dt) {
      t = (t - 1.0) / dt;
      return t * t + t + t + 1.0;
    }
    return 0.0;
  }
  KernelTablesHandle kernels;
  std::unique_ptr<PointDecimator> decimator = std::make_unique<PointDecimator>();
  double dt;
  double phase = 0.0;
};

// The decimator's share of the reconstructed saw: the same push over a fixed
// block.
struct DecimatorOnly {
  explicit DecimatorOnly(SimdLevel level) : kernels(kernels_at(level)) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.1 * static_cast<double>(i));
  }
  double next() { return PointDecimator::push32(*decimator, *kernels.get(), x); }
  KernelTablesHandle kernels;
  std::unique_ptr<PointDecimator> decimator = std::make_unique<PointDecimator>();
  PointDecimator::Block32 x{};
};

struct SpineSaw {
  explicit SpineSaw(double f) : node(OscillatorNode::make(Waveform::Saw, OscillatorLaw::Accurate, 48000.0f, 0.0f)) {
    inputs[0] = static_cast<float>(f);
  }
  double next() { return node.frame_f32(inputs, controls); }
  OscillatorNode node;
  float inputs[4] = {0, 0, 0, 0};
  std::vector<float> controls = {1, 0, 0, 1, 0.5f, 0, 0};
};

struct OversampledSaw {
  explicit OversampledSaw(double f) : dt(f / (4.0 * kRate)) {}
  double next() {
    float frame[4];
    for (float& v : frame) {
      phase += dt;
      if (phase >= 1.0) phase -= 1.0;
      v = static_cast<float>(2.0 * phase - 1.0);
    }
    return oversampler.process_sample(frame);
  }
  corvina::filter::Oversampler oversampler{2, 79};
  double dt;
  double phase = 0.0;
};

// Coherent block: the fundamental sits on odd bin b of N, so every in-band
// harmonic is on bin k b and every alias elsewhere. Alias power = what is
// left after the in-band harmonics, relative to the fundamental, in dB.
template <class Saw>
double alias_db(Saw& saw, std::size_t b, std::size_t n) {
  for (int i = 0; i < 2048; ++i) saw.next();
  std::vector<double> y(n);
  double mean = 0.0;
  for (double& v : y) v = saw.next(), mean += v;
  mean /= static_cast<double>(n);
  double total = 0.0;
  for (double& v : y) v -= mean, total += v * v;
  double harmonics = 0.0, fundamental = 0.0;
  for (std::size_t k = 1; k * b < n / 2; ++k) {
    double re = 0.0, im = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      const double angle = 2.0 * M_PI * static_cast<double>((k * b * t) % n) / static_cast<double>(n);
      re += y[t] * std::cos(angle);
      im += y[t] * std::sin(angle);
    }
    const double power = 2.0 * (re * re + im * im) / static_cast<double>(n);
    harmonics += power;
    if (k == 1) fundamental = power;
  }
  return 10.0 * std::log10(std::fmax(total - harmonics, 1e-300) / fundamental);
}

// Seconds per sample of one run of 2000 samples.
template <class Saw>
double run_seconds(Saw& saw, double& sink) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) sink += saw.next();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 2000.0;
}

// The best of 25 runs of 2000 samples each, the two saws' runs taken in
// turn: the host is shared, and the fastest runs are the least disturbed
// ones, taken under the same conditions for both.
template <class A, class B>
std::pair<double, double> seconds_per_sample(A& a, B& b) {
  double best_a = 1e300, best_b = 1e300, sink = 0.0;
  for (int run = 0; run < 25; ++run) {
    best_a = std::min(best_a, run_seconds(a, sink));
    best_b = std::min(best_b, run_seconds(b, sink));
  }
  benchmark::DoNotOptimize(sink);
  return {best_a, best_b};
}

// One row per kernel form the host runs, so that a host without AVX-512
// still shows its own form's figures.
void saw_aliasing(benchmark::State& state, SimdLevel level) {
  const std::size_t n = 16384;
  for (auto _ : state) {
    // Odd bins near 1, 2.5 and 5 kHz at 48 kHz.
    for (const std::size_t b : {341ul, 853ul, 1707ul}) {
      const double f = static_cast<double>(b) * kRate / static_cast<double>(n);
      ReconstructedSaw rec(f, level);
      SpineSaw blep(f);
      OversampledSaw over(f);
      const std::string at = std::to_string(static_cast<int>(std::lround(f))) + "Hz";
      state.counters["alias_db_reconstructed_" + at] = alias_db(rec, b, n);
      state.counters["alias_db_polyblep_" + at] = alias_db(blep, b, n);
      state.counters["alias_db_oversampled4_" + at] = alias_db(over, b, n);
    }
    ReconstructedSaw rec(1000.0, level);
    SpineSaw blep(1000.0);
    OversampledSaw over(1000.0);
    DecimatorOnly decimator_only(level);
    const auto [spine, reconstructed] = seconds_per_sample(blep, rec);
    const auto [spine_again, decimator] = seconds_per_sample(blep, decimator_only);
    const auto [spine_third, oversampled] = seconds_per_sample(blep, over);
    state.counters["ns_polyblep"] = spine * 1e9;
    state.counters["ns_reconstructed"] = reconstructed * 1e9;
    state.counters["ns_reconstructed_decimator"] = decimator * 1e9;
    state.counters["cost_reconstructed_over_polyblep"] = reconstructed / spine;
    state.counters["cost_decimator_over_polyblep"] = decimator / spine_again;
    state.counters["cost_oversampled4_over_polyblep"] = oversampled / spine_third;
  }
}

using corvina::synth::testfix::HarmonicTable;
using corvina::synth::testfix::saw_frame;
using corvina::synth::testfix::sine_frame;

// The tables as a patch's wavetable builds them: sine, 64-harmonic saw and
// the two-frame morph between them, through the geometry builder.
HarmonicTable table_of(int kind) {
  if (kind == 0) return HarmonicTable({sine_frame()}, 1);
  if (kind == 1) return HarmonicTable({saw_frame(64)}, 64);
  return HarmonicTable({sine_frame(), saw_frame(64)}, 64);
}

// One sample proposed and committed per iteration, under the controls
// `controls_of` gives: the sample period, the failures, each of the work
// counters per sample and the enclosure's half-width.
template <typename Controls>
void run_moment20(benchmark::State& state, const RateBoundGeometry& table, Controls controls_of) {
  // The kernel forms and path byte a voice on this host takes.
  MomentSourceState source = ReconstructedOscillator::with_tables(
      plain_kernel_tables(kernel_paths(corvina::dsp::cpu_features())),
      PrefilterKernelHandle(new_prefilter_kernel(std::nullopt)), true, static_cast<float>(kRate), 0.0);
  PhaseMixtureBudget budget;
  budget.avx2 = corvina::dsp::cpu_features().avx2;
  auto proposal = std::make_unique<MomentSampleProposal>();
  std::size_t samples = 0, failures = 0;
  double widest = 0.0, width_sum = 0.0;
  std::array<std::uint64_t, PhaseMixtureWork::kCounters> work{};
  PlainPolyBlepSaw saw;
  double busy = 0.0, blep = 0.0;
  for (auto _ : state) {
    const MomentSampleControls controls = controls_of();
    const auto start = std::chrono::steady_clock::now();
    MomentSourceState::propose_sample(source, controls, budget, table, *proposal);
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    blep += polyblep_seconds(saw);
    ++samples;
    if (const auto* s = std::get_if<MomentSampleSuccess>(&proposal->result)) {
      MomentSourceState::commit(source, *s);
      const double half = 0.5 * (s->upper - s->lower);
      widest = std::max(widest, half);
      width_sum += half;
      for (std::size_t i = 0; i < work.size(); ++i) work[i] += s->work.counter(i);
    } else {
      ++failures;
    }
  }
  report_period(state, busy, samples, blep, 256 * samples);
  const double n = static_cast<double>(samples);
  state.counters["failures"] = static_cast<double>(failures);
  for (std::size_t i = 0; i < work.size(); ++i)
    if (work[i] != 0)
      state.counters[std::string(PhaseMixtureWork::counter_name(i)) + "_per_sample"] = static_cast<double>(work[i]) / n;
  state.counters["half_width_max"] = widest;
  state.counters["half_width_mean"] = width_sum / n;
}

void moment20_sample(benchmark::State& state, int table_kind, float frequency) {
  const HarmonicTable table = table_of(table_kind);
  const MomentSampleControls controls{0.0, frequency, 1.0f, table_kind == 2 ? 0.4f : 0.0f};
  run_moment20(state, table.bound, [&] { return controls; });
}

// The same tables with the table position sweeping 0.001 per sample between
// 0.1 and 0.9: the carrier declines and the mixture completion integrates
// every sample.
void moment20_modulated(benchmark::State& state, int table_kind, float frequency) {
  const HarmonicTable table = table_of(table_kind);
  float position = 0.1f, step = 0.001f;
  run_moment20(state, table.bound, [&] {
    if (position + step > 0.9f || position + step < 0.1f) step = -step;
    position += step;
    return MomentSampleControls{0.0, frequency, 1.0f, position};
  });
}

// The same sounds through the instrument: a modular voice whose patch is a
// "moment20" wavetable node (one frame of bank samples, its levels and
// geometry built by the patch compiler) into the output, rendered in blocks
// of 64 frames. Frames of 4 samples give the exact sine (one harmonic), of
// 64 and 128 samples a saw of 31 and 63 harmonics (a frame of n samples holds
// n / 2 - 1). Notes 83, 111 and 123 are 988, 4978 and 9956 Hz.
std::vector<float> bank_frame(int kind) {
  const std::size_t n = kind == 0 ? 4 : kind == 1 ? 64 : 128;
  std::vector<float> frame(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double phase = static_cast<double>(i) / static_cast<double>(n);
    frame[i] = kind == 0 ? static_cast<float>(std::sin(2.0 * M_PI * phase)) : static_cast<float>(2.0 * phase - 1.0);
  }
  return frame;
}

// A one-voice modular instrument of that patch, or none when it does not
// compile.
std::optional<ModularInstrument> moment_instrument(std::vector<float> frame) {
  PatchDocument d;
  d.nodes.resize(2);
  d.nodes[0].id = 1;
  d.nodes[0].kind = NodeKind::wavetable(5);
  d.nodes[0].phase_source_law = PhaseSourceLaw::Moment20;
  d.nodes[1].id = 2;
  d.nodes[1].kind = NodeKind::plain(NodeKindTag::Output);
  d.output = 2;
  d.cables = {PatchCable{{1, 0}, {2, 0}, ParameterValue::f32(1.0f), ParameterValue::f32(0.0f)}};
  d.wavetables = {WavetableAsset{5, {std::move(frame)}}};
  d.voice.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 30000.0f};
  auto admitted = d.admit();
  if (!admitted) return std::nullopt;
  auto compiled = compile_patch(*admitted);
  if (!compiled) return std::nullopt;
  return ModularInstrument::build(SharedProgram::make(std::move(*compiled), std::nullopt), 1, static_cast<float>(kRate));
}

void moment20_voice(benchmark::State& state, int frame_kind, int note) {
  std::optional<ModularInstrument> instrument = moment_instrument(bank_frame(frame_kind));
  if (!instrument) {
    state.SkipWithError("the patch does not compile");
    return;
  }
  instrument->note_on(static_cast<std::uint8_t>(note), 0.0f, 1.0f);
  std::vector<float> left(64), right(64);
  PlainPolyBlepSaw saw;
  double busy = 0.0, blep = 0.0;
  std::size_t samples = 0, short_blocks = 0;
  float peak = 0.0f;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const StagedBlockOutcome out = instrument->render_staged(left, right);
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    short_blocks += out.frames != left.size() ? 1 : 0;
    for (float x : left) peak = std::max(peak, std::fabs(x));
    blep += polyblep_seconds(saw);
    samples += left.size();
  }
  report_period(state, busy, samples, blep, 256 * static_cast<std::size_t>(state.iterations()));
  state.counters["peak"] = peak;  // sound, not a refused note's silence
  state.counters["failed_blocks"] = static_cast<double>(short_blocks);
}

}  // namespace

// "--cpu=avx2": every path this program builds is the one a processor
// with AVX2 but no AVX-512F gets, whatever this one has.
bool take_cpu_option(int& argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--cpu=avx2") continue;
    for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
    --argc;
    return corvina::dsp::restrict_cpu_features({true, true, true, false});
  }
  return true;
}

int main(int argc, char** argv) {
  if (!take_cpu_option(argc, argv)) {
    std::fprintf(stderr, "--cpu=avx2 came after the processor's features were read\n");
    return 2;
  }
  const char* names[] = {"scalar", "256bit", "512bit"};
  for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::Wide256, SimdLevel::Wide512}) {
    if (!host_runs(level)) continue;
    benchmark::RegisterBenchmark((std::string("BM_Reconstructed20FmSample/") + names[static_cast<int>(level)]).c_str(),
                                 fm_sample, PhaseSourceLaw::Reconstructed20, level);
  }
  for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::Wide256, SimdLevel::Wide512})
    if (host_runs(level))
      benchmark::RegisterBenchmark((std::string("BM_Reconstructed20FmSpan/") + names[static_cast<int>(level)]).c_str(),
                                   fm_span, level);
  for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::Wide256, SimdLevel::Wide512})
    if (host_runs(level))
      benchmark::RegisterBenchmark((std::string("BM_PointDecimatorSpan/") + names[static_cast<int>(level)]).c_str(),
                                   decimator_span, level);
  benchmark::RegisterBenchmark("BM_LegacyPointFmSample", fm_sample, PhaseSourceLaw::LegacyPoint, SimdLevel::Scalar);
  const char* tables[] = {"sine", "saw64", "morph"};
  for (int t = 0; t < 3; ++t)
    for (float f : {1000.0f, 5000.0f, 10000.0f})
      benchmark::RegisterBenchmark(
          (std::string("BM_Moment20Sample/") + tables[t] + "/" + std::to_string(static_cast<int>(f)) + "Hz").c_str(),
          moment20_sample, t, f)
          ->Unit(benchmark::kMicrosecond);
  for (int t = 0; t < 3; ++t)
    for (float f : {1000.0f, 5000.0f, 10000.0f})
      benchmark::RegisterBenchmark((std::string("BM_Moment20Sample/") + tables[t] + "_moving_position/" +
                                    std::to_string(static_cast<int>(f)) + "Hz")
                                       .c_str(),
                                   moment20_modulated, t, f)
          ->Unit(benchmark::kMicrosecond);
  const char* frames[] = {"sine4", "saw64", "saw128"};
  for (int k = 0; k < 3; ++k)
    for (int note : {83, 111, 123})
      benchmark::RegisterBenchmark(
          (std::string("BM_Moment20Voice/") + frames[k] + "/note" + std::to_string(note)).c_str(), moment20_voice, k,
          note)
          ->Unit(benchmark::kMicrosecond);
  for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::Wide256, SimdLevel::Wide512})
    if (host_runs(level))
      benchmark::RegisterBenchmark((std::string("BM_SawAliasing/") + names[static_cast<int>(level)]).c_str(),
                                   saw_aliasing, level)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
