// Per-sample cost of each node kind of this build through the frame
// dispatcher, on the binary32 path and the binary64 path where the kind has
// one, as a fraction of one sample period at 48 kHz ("period_fraction").
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "dsp/sample_sinc/kernel_table.hpp"
#include "synth/modular/nodes/node_runtime.hpp"

namespace {

using namespace corvina::synth;

// The order of the enumerators matters, because run() sorts kinds by position: Vca up to
// FunctionGenerator4 are driven as event nodes, and SamplePlayerLoop onward as sample nodes. A new
// kind placed in the wrong stretch would compile but get the wrong inputs. UnitDelay, for example,
// sits before Vca and so keeps the default oscillator-style inputs.
enum class Kind {
  Oscillator, Lfo, WhiteNoise, ColoredNoise, PhysicalNoise, Wavefolder, Comb, Unison, UnitDelay,
  SyncTriangle, SyncCubic, MultiWaveTriangle, MultiWaveCubic, Filter, StateVariable, Ladder, FilterBank,
  Wavetable, Vca, Slew, SampleHold, HoldBank4, StepClock, Switch4, TriggerDelay4, ControlSequencer8, FunctionGenerator4,
  SamplePlayerLoop, SamplePlayerFast, Granular16,
};

// Every input port cabled.
constexpr bool kConnected[40] = {true, true, true, true, true, true, true, true, true, true, true, true, true, true,
                                 true, true, true, true, true, true, true, true, true, true, true, true, true, true,
                                 true, true, true, true, true, true, true, true, true, true, true, true};

// Builds 34 controls in three stretches: 8 leading values, 14 ones, then 12 values rising from 125
// to 5600. Position is all that tells them apart, so a change in the length of one stretch shifts
// the ones after it.
std::vector<float> bank_controls() {
  std::vector<float> c = {0, 7, 1, 100, 7500, 0, 1, 0};
  c.insert(c.end(), 14, 1.0f);
  for (const float f : {125, 175, 250, 350, 500, 700, 1000, 1400, 2000, 2800, 4000, 5600}) c.push_back(f);
  return c;
}

// Three levels (64, 32 and 16 harmonics) of four 256-sample frames.
const WavetableBankHandle& wavetable_bank() {
  // Built on the first call and kept for the whole run. The Wavetable row takes the address of
  // this handle, so it has to outlive every node made from it, which a local or returned copy
  // would not.
  static const WavetableBankHandle bank = [] {
    WavetableBank b;
    for (const std::uint64_t harmonics : {64u, 32u, 16u}) {
      WavetableLevel level;
      level.harmonics = harmonics;
      // Frame f holds f + 1 whole sine cycles, so the last one has 4 cycles of 64 samples each.
      // That is below even the 16 harmonics of the smallest level, so all three levels can carry
      // the same frames without any band limiting.
      for (int f = 0; f < 4; ++f) {
        std::vector<float> frame(256);
        for (std::size_t i = 0; i < frame.size(); ++i)
          frame[i] = static_cast<float>(std::sin(2.0 * 3.141592653589793 * (f + 1) * i / 256.0));
        level.frames.push_back(frame);
      }
      b.levels.push_back(level);
    }
    return WavetableBankHandle(std::make_shared<const WavetableBank>(b));
  }();
  return bank;
}

// One second of a two-partial tone at 48 kHz with one half-rate level, read
// through the windowed-sinc kernels.
SharedSampleLevels tone_levels() {
  // A step of 0.0576 radians per sample is about 440 Hz at 48 kHz, and 0.91 is about 6950 Hz. The
  // upper partial goes into the left channel only.
  std::vector<float> l(48000), r(48000);
  for (std::size_t i = 0; i < l.size(); ++i) {
    l[i] = static_cast<float>(0.5 * std::sin(0.0576 * i) + 0.2 * std::sin(0.91 * i));
    r[i] = static_cast<float>(0.5 * std::cos(0.0576 * i));
  }
  auto levels = std::make_shared<SampleLevels>();
  std::vector<float> hl(24000), hr(24000);
  // The half-rate level just takes every second sample. Its limit is 12 kHz and the highest
  // partial is near 6950 Hz, so nothing folds back and no filter is needed. This has to happen
  // before l and r are moved into the base level below, since their contents can't be relied on
  // after that.
  for (std::size_t i = 0; i < hl.size(); ++i) hl[i] = l[2 * i], hr[i] = r[2 * i];
  levels->reduced.push_back({std::move(hl), std::move(hr), 2.0});
  levels->base = *PreparedSample::from_stereo(std::move(l), std::move(r), 48000);
  levels->kernels = corvina::dsp::windowed_sinc_kernels();
  return levels;
}

// Builds the controls and the node state for one kind. The row holds the binary32 controls, the
// binary64 controls (empty where unused) and the node. Kinds without a binary64 path ignore wide,
// so passing true for them would simply measure the binary32 path a second time. The waveform w is
// read only by Oscillator and the two Sync kinds.
NodeStorageRow make_row(Kind kind, Waveform w, bool wide) {
  const std::vector<float> osc = {1, 0, 0, 1, 0.5f, 0, 0};
  const std::vector<float> noise = {1, -3.0103f, 20, 20000, 1000, 0, 0, 0};
  switch (kind) {
    case Kind::Oscillator:
      // The binary64 controls are widened from the binary32 list, so both paths run on equal
      // values. The narrow row leaves that list empty.
      return {osc, wide ? std::vector<double>(osc.begin(), osc.end()) : std::vector<double>{},
              wide ? NodeRuntime::of<NodeVariant::Oscillator>(OscillatorNode::make_wide(w, 48000.0f, 0.0))
                   : NodeRuntime::of<NodeVariant::Oscillator>(
                         OscillatorNode::make(w, OscillatorLaw::Accurate, 48000.0f, 0.0f)),
              false};
    case Kind::Lfo:
      return {{2, 1, 0, 0}, {}, NodeRuntime::of<NodeVariant::Lfo>(LfoNode::make(LfoShape::Sine, true, 48000.0f)), false};
    case Kind::WhiteNoise:
      return {{1}, {}, NodeRuntime::of<NodeVariant::WhiteNoise>(WhiteNoiseNode::make(3)), false};
    case Kind::ColoredNoise:
    case Kind::PhysicalNoise:
      // Both noise kinds share seed, controls and section count and differ only in the law, so
      // their two timings can be compared directly.
      return {noise, {},
              NodeRuntime::of<NodeVariant::ShapedNoise>(NoiseNode::make(
                  16, 3, noise, kind == Kind::ColoredNoise ? NoiseLaw::Bilinear : NoiseLaw::Physical, 48000.0)),
              false};
    case Kind::Wavefolder:
      return {{2, 0, 1, 1, 1, 0, 1}, {}, NodeRuntime::of<NodeVariant::Wavefolder>(), false};
    case Kind::Comb:
      return {{1, 0, 0, 0.9f, 0.25f, 1, 1, 1, 1}, {},
              NodeRuntime::of<NodeVariant::CombResonator>(
                  CombResonatorNode::prepare({48000.0, 4096, 20}, CombResonatorMode::Feedback)),
              false};
    case Kind::Unison: {
      const std::vector<float> ctl = {1, 0, 0, 1, 0.5f, 0, 1, 15, 0.6f, 0, 1};
      return {ctl, {}, NodeRuntime::of<NodeVariant::Unison>(UnisonNode::make(8, 1, ctl, 48000.0f)), false};
    }
    case Kind::SyncTriangle:
    case Kind::SyncCubic:
    case Kind::MultiWaveTriangle:
    case Kind::MultiWaveCubic: {
      // Hard sync, follower at 2.5 times the leader, phase modulation on.
      const std::vector<float> ctl = {1, 0, 0, 1, 0.5f, 0, 1, 2.5f, 0, 0, 0, 1, 0, 1, 0.5f};
      // Two choices are made independently here: the law from the Triangle or Cubic half of the
      // name, and the node type from the Sync or MultiWave half. All four combinations use the
      // same 15 controls.
      const SyncFilterLaw law =
          kind == Kind::SyncTriangle || kind == Kind::MultiWaveTriangle ? SyncFilterLaw::Triangle : SyncFilterLaw::Cubic;
      if (kind == Kind::SyncTriangle || kind == Kind::SyncCubic)
        return {ctl, {}, NodeRuntime::of<NodeVariant::SyncOscillator>(SyncOscillatorNode::make(w, law, ctl, 48000.0f, {})),
                false};
      return {ctl, {}, NodeRuntime::of<NodeVariant::MultiWaveOscillator>(MultiWaveOscillatorNode::make(law, ctl, 48000.0f, {})),
              false};
    }
    case Kind::Wavetable:
      return {{1, 0, 0, 1, 0.3f, 0, 0, 1}, {},
              NodeRuntime::of<NodeVariant::WavetableSource>(
                  WavetableNode::make(PhaseSourceLaw::LegacyPoint, &wavetable_bank(), 48000.0f, 0.0f)),
              false};
    case Kind::Filter:
      return {{1200, 0.2f, 0}, {}, NodeRuntime::of<NodeVariant::Filter>(FilterNode::make(FilterMode::Lowpass, 48000.0f)),
              false};
    case Kind::StateVariable: {
      const std::vector<float> ctl = {1200, 0.707107f, 0, 1, 0.5f, 0.25f, 0, 0};
      // Both widths build the same StateVariableFilterNode state. What selects the binary64 path
      // is the variant tag, together with the filled binary64 list.
      if (wide)
        return {ctl, {ctl.begin(), ctl.end()},
                NodeRuntime::of<NodeVariant::WideStateVariableFilter>(StateVariableFilterNode::make(48000.0f)), false};
      return {ctl, {}, NodeRuntime::of<NodeVariant::StateVariableFilter>(StateVariableFilterNode::make(48000.0f)), false};
    }
    case Kind::Ladder: {
      // Saturating stages: the damped Newton solve.
      const std::vector<float> ctl = {1200, 0.6f, 0, 6, 1, 0, 24, 0};
      // As with the state variable filter, the state is made by the same call and only the variant
      // tag and the second list change. Values such as 0.6f keep their binary32 rounding when
      // widened, so both solves start from identical controls.
      if (wide)
        return {ctl, {ctl.begin(), ctl.end()},
                NodeRuntime::of<NodeVariant::WideLadderFilter>(LadderFilterNode::make(LadderMode::Lowpass, 48000.0f)),
                false};
      return {ctl, {}, NodeRuntime::of<NodeVariant::LadderFilter>(LadderFilterNode::make(LadderMode::Lowpass, 48000.0f)),
              false};
    }
    case Kind::FilterBank:
      return {bank_controls(), {}, NodeRuntime::of<NodeVariant::FilterBank>(FilterBankNode::make(48000.0f)), false};
    case Kind::Vca:
      // Variant tag and node state are the same for both widths, and only the filled binary64 list
      // sets the wide row apart. The three values given to make repeat the row's controls and have
      // to be changed together with them.
      return {{1, 0, 4}, wide ? std::vector<double>{1, 0, 4} : std::vector<double>{},
              NodeRuntime::of<NodeVariant::Utility>(UtilityNode::make(17, std::vector<float>{1, 0, 4})), false};
    case Kind::Slew: {
      const std::vector<float> ctl = {24, 36, 0, 0, 1, 0};
      // The glide values 24, 36 and 0 repeat the first three controls, so an edit to one list
      // needs the same edit in the other. As with the Vca, the widths differ only in the binary64
      // list.
      return {ctl, wide ? std::vector<double>(ctl.begin(), ctl.end()) : std::vector<double>{},
              NodeRuntime::of<NodeVariant::Slew>(SlewNode::make(GlideKind::Linear, {24, 36, 0}, 48000.0f)), false};
    }
    case Kind::SampleHold:
      if (wide)
        return {{}, {}, NodeRuntime::of<NodeVariant::WideValue>(WideValueNode::make_c32(22, {}, kConnected)), false};
      return {{}, {}, NodeRuntime::of<NodeVariant::SampleHold>(), false};
    case Kind::HoldBank4: {
      std::vector<float> ctl = {1};
      // One leading value and four groups of six give 25 controls. The first value of each group
      // is its index, 0 to 3, so the channels are not identical.
      for (int j = 0; j < 4; ++j) ctl.insert(ctl.end(), {static_cast<float>(j), 0.5f, 0.1f, 1, 0, 0});
      // The binary64 node takes one packed code: 23 in the low byte and the channel count 4 in the
      // next, 1047 in total. The binary32 branch passes the same 4 as a plain argument, so a
      // change of channel count touches both branches and the loop above.
      if (wide)
        return {ctl, {}, NodeRuntime::of<NodeVariant::WideValue>(WideValueNode::make_c32(23 | (4 << 8), ctl, kConnected)),
                false};
      return {ctl, {}, NodeRuntime::of<NodeVariant::SampleHoldBank>(SampleHoldBankNode::make(4, kConnected)), false};
    }
    case Kind::StepClock:
      return {{4, 8, 0.5f, 0, 1, 2, 3, 4, 5, 6, 7}, {}, NodeRuntime::of<NodeVariant::StepSequencer>(), false};
    case Kind::Switch4: {
      const std::vector<float> ctl = {4, 0, 2, 0.5f, 0.1f, 1, 1, 0, 1, 1, 1, 1};
      if (wide) return {ctl, {}, NodeRuntime::of<NodeVariant::WideValue>(WideValueNode::make_c32(28, ctl, kConnected)), false};
      return {ctl, {}, NodeRuntime::of<NodeVariant::SequentialSwitch>(SequentialSwitchNode::make(ctl, kConnected)), false};
    }
    case Kind::TriggerDelay4: {
      std::vector<float> ctl = {2, 1};
      // Two leading values and four identical groups of six give 26 controls. The number of groups
      // has to match the 4 passed to make.
      for (int i = 0; i < 4; ++i) ctl.insert(ctl.end(), {1, 2, 0.5f, 0, 1, 1});
      return {ctl, {}, NodeRuntime::of<NodeVariant::TriggerDelay>(TriggerDelayNode::make(4, kConnected, 48000.0f)),
              false};
    }
    case Kind::ControlSequencer8: {
      std::vector<float> ctl = {4, 8, 0, 2, 0.5f, 0, 1, 1, 1, 1, 1, 0, 0, 0};
      // Fourteen leading values and eight groups of six give 62 controls. The loop count has to
      // agree with the 8 passed to make, and each group starts with its own index.
      for (int i = 0; i < 8; ++i) ctl.insert(ctl.end(), {static_cast<float>(i), 0, 0, 1, 0.5f, 0});
      return {ctl, {}, NodeRuntime::of<NodeVariant::ControlSequencer>(ControlSequencerNode::make(8, ctl, kConnected, 48000.0f)),
              false};
    }
    case Kind::FunctionGenerator4: {
      // Four curved 1 ms segments looping always.
      std::vector<float> ctl = {0, 1, 2, 0, 3, 0, 3, 1, 1, 0};
      // Ten leading values and four groups of three give 22 controls. The middle value alternates
      // 0, 1, 0, 1, so neighbouring segments differ.
      for (int i = 0; i < 4; ++i) ctl.insert(ctl.end(), {1, static_cast<float>(i % 2), 3});
      if (wide) {
        // Made before the return because it is used twice, once to build the node and once as the
        // row's binary64 list.
        const std::vector<double> c64(ctl.begin(), ctl.end());
        return {ctl, c64,
                NodeRuntime::of<NodeVariant::WideFunctionGenerator>(WideFunctionNode::make(false, 4, c64, 48000.0f)),
                false};
      }
      return {ctl, {}, NodeRuntime::of<NodeVariant::FunctionGenerator>(FunctionGeneratorNode::make(false, 4, ctl, 48000.0f)),
              false};
    }
    // Needs no controls or prepared state, so it leaves the switch for the plain row at the end.
    // That last return also gives the function a result on every path.
    case Kind::UnitDelay:
      break;
    case Kind::SamplePlayerLoop:
    case Kind::SamplePlayerFast: {
      // Forward loop with a 50 ms overlap; speed 1 or 2.6 (a level blend).
      const float speed = kind == Kind::SamplePlayerFast ? 2.6f : 1.0f;
      // The row is named rather than returned at once because the note has to be started on the
      // node already stored in it. std::get yields a reference, so the start acts on the row
      // itself and not on a copy.
      NodeStorageRow row{{1, 0, 0, 1, speed, 0, 1, 0, 1, 50, 1, 1, 0, 0, 1}, {},
                         NodeRuntime::of<NodeVariant::SamplePlayer>(SamplePlayerNode::make(tone_levels(), 440.0, 48000.0f)),
                         false};
      std::get<SamplePlayerNode>(row.node.state).note_start();
      return row;
    }
    // 160 births a second times 0.1 s gives 16 overlapping grains on average, which equals the
    // planned capacity. A change to rate, length or capacity alone changes the load that the
    // benchmark's name promises.
    case Kind::Granular16: {
      // 16 grains of 100 ms born 160 times a second (about 16 sounding), Hann
      // windows through the shared cache, pitch and position spread.
      NodeStorageRow row{{1, 0, 0, 1, 1, 0.5f, 0, 1, 160, 100, 0.3f, 200, 0, 0.5f, 0, 0, 0, 0.1f, 0, 0.5f, 0.5f, 0,
                          1, 0, 0, 0, 1},
                         {},
                         NodeRuntime::of<NodeVariant::Granular>(GranularNode::make(
                             tone_levels(), GrainPlan::for_capacity(16), 5, std::nullopt, 48000.0f, 440.0)),
                         false};
      std::get<GranularNode>(row.node.state).note_start();
      return row;
    }
  }
  return {{}, {}, NodeRuntime::of<NodeVariant::UnitDelay>(), false};
}

// 440 Hz over one block of 256 samples at 48 kHz.
const auto kSine = [] {
  std::array<double, 256> s{};
  // 256 samples hold about 2.35 cycles, so the table does not end on a whole cycle. When run()
  // starts over at index 0, the value steps from about 0.43 back to 0.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5 * std::sin(2.0 * 3.141592653589793 * 440.0 * i / 48000.0);
  return s;
}();

// Renders blocks of 256 samples through render_frame and reports the mean cost of one sample. The
// row is built before the clock starts, so allocation and table building are not counted. Its
// state carries over between blocks, but each call of run() begins with a fresh row.
void run(benchmark::State& state, Kind kind, Waveform w, bool wide) {
  NodeStorageRow row = make_row(kind, w, wide);
  // Scratch space handed to render_frame. The size of 40 matches kConnected, in and storage, and
  // covers the widest kinds below, which use 18 inputs or 18 outputs.
  std::vector<float> in32(40), out32(40);
  const bool processor = kind == Kind::Filter || kind == Kind::StateVariable || kind == Kind::Ladder ||
                         kind == Kind::FilterBank;
  // Event nodes: input 0 is a clock swinging through the 0.5 threshold.
  const bool sample = kind >= Kind::SamplePlayerLoop;
  const bool event = kind >= Kind::Vca && !sample;
  // The defaults of 3 outputs and 9 inputs stay in force for Oscillator, Lfo, the three noise
  // kinds and UnitDelay. Comb, Unison and Wavefolder replace only the output count.
  std::size_t outputs_count = 3;
  std::size_t inputs_count = 9;
  switch (kind) {
    case Kind::Comb: case Kind::Unison: outputs_count = 10; break;
    case Kind::Wavefolder: outputs_count = 4; break;
    case Kind::SyncTriangle: case Kind::SyncCubic: outputs_count = 9, inputs_count = 12; break;
    case Kind::MultiWaveTriangle: case Kind::MultiWaveCubic: outputs_count = 11, inputs_count = 12; break;
    case Kind::Filter: outputs_count = 1, inputs_count = 3; break;
    case Kind::StateVariable: outputs_count = 7, inputs_count = 4; break;
    case Kind::Ladder: outputs_count = 8, inputs_count = 4; break;
    case Kind::FilterBank: outputs_count = 15, inputs_count = 18; break;
    case Kind::Wavetable: outputs_count = 1, inputs_count = 5; break;
    case Kind::Vca: outputs_count = 1, inputs_count = 2; break;
    case Kind::Slew: outputs_count = 5, inputs_count = 6; break;
    case Kind::SampleHold: outputs_count = 1, inputs_count = 2; break;
    case Kind::HoldBank4: outputs_count = 18, inputs_count = 15; break;
    case Kind::StepClock: outputs_count = 2, inputs_count = 2; break;
    case Kind::Switch4: outputs_count = 8, inputs_count = 8; break;
    case Kind::TriggerDelay4: outputs_count = 14, inputs_count = 14; break;
    case Kind::ControlSequencer8: outputs_count = 18, inputs_count = 15; break;
    case Kind::FunctionGenerator4: outputs_count = 9, inputs_count = 5; break;
    case Kind::SamplePlayerLoop: case Kind::SamplePlayerFast: outputs_count = 4, inputs_count = 10; break;
    case Kind::Granular16: outputs_count = 5, inputs_count = 12; break;
    default: break;
  }
  // Input 0 is the base frequency, except for the comb (excitation; 1 is Hz)
  // and the filters (the signal, a 440 Hz sine below).
  double in[40] = {kind == Kind::Comb ? 0.25 : 440.0, 440.0, 0, 0, 0, 1, 0, 0, 0};
  // Clearing input 5 matters only to FilterBank, which has 18 inputs. The other three filters have
  // at most 4 and never see it.
  if (processor) in[1] = 0.0, in[5] = 0.0;
  if (kind == Kind::Wavetable) in[1] = 0.0;
  if (sample && kind != Kind::Granular16) in[1] = 0.0, in[5] = 1.0, in[8] = 1.0;  // gate held, amplitude 1
  // Input 11 is the last of the 12 that this kind receives, so its count above can't shrink
  // without losing this value.
  if (kind == Kind::Granular16) in[1] = 0.0, in[5] = 0.0, in[7] = 1.0, in[11] = 1.0;
  if (event) {
    // Fills all 40 entries first, so the specific settings must come after it. 0.25 lies below the
    // 0.5 threshold, so an input left alone does not read as a high gate.
    for (double& x : in) x = 0.25;
    in[1] = 0.0, in[2] = 1.0;  // no reset; enabled, running
    // StepClock has only two inputs, so the 1 in input 2 never reaches it. Its input 1 therefore
    // has to be set back from 0 to 1.
    if (kind == Kind::StepClock) in[1] = 1.0;
    if (kind == Kind::FunctionGenerator4) in[2] = 0.0, in[4] = 0.0;  // no reset, no time modulation
  }
  // The span views in rather than copying it, so the writes to in[0] inside the loop are seen by
  // the next render_frame call.
  const std::span<const double> inputs(in, inputs_count);
  double storage[40];
  const std::span<double> outputs(storage, outputs_count);
  const FrameContext context{};
  std::size_t samples = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) {
      if (processor) in[0] = kSine[i];
      // Doubling gives a swing from -1 to 1. With about 109 samples per cycle it rises through 0.5
      // near samples 10, 119 and 228, so an event node gets three clock edges per block.
      if (event) in[0] = 2.0 * kSine[i];
      render_frame(row, inputs, false, context, 48000.0f, false, outputs, in32, out32, nullptr, false);
      // Makes the compiler treat the output as used, so the rendering can't be dropped as dead
      // work.
      benchmark::DoNotOptimize(outputs[0]);
    }
    // Has to equal the length of the inner loop and of kSine, or the reported fraction is scaled
    // wrongly.
    samples += 256;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // Seconds per sample times 48000 samples per second. A sample period is about 20.8 microseconds,
  // so a node taking 208 ns per sample reports about 0.01, and a value of 1 would use up real time
  // on its own. The loop runs at least once, so samples is not zero.
  state.counters["period_fraction"] = elapsed.count() / static_cast<double>(samples) * 48000.0;
}

// Defines a function and registers it under its own name, which is also the label in the report.
// The 32 or 64 at the end of a name is only text; the last argument is what chooses the path, so
// the two have to be kept in agreement.
#define NODE_BENCH(name, kind, w, wide) \
  void name(benchmark::State& s) { run(s, kind, w, wide); } \
  BENCHMARK(name)

NODE_BENCH(BM_OscillatorSine32, Kind::Oscillator, Waveform::Sine, false);
NODE_BENCH(BM_OscillatorSine64, Kind::Oscillator, Waveform::Sine, true);
NODE_BENCH(BM_OscillatorSaw32, Kind::Oscillator, Waveform::Saw, false);
NODE_BENCH(BM_OscillatorSaw64, Kind::Oscillator, Waveform::Saw, true);
NODE_BENCH(BM_OscillatorPulse32, Kind::Oscillator, Waveform::Pulse, false);
NODE_BENCH(BM_OscillatorPulse64, Kind::Oscillator, Waveform::Pulse, true);
NODE_BENCH(BM_OscillatorTriangle32, Kind::Oscillator, Waveform::Triangle, false);
NODE_BENCH(BM_OscillatorTriangle64, Kind::Oscillator, Waveform::Triangle, true);
// Outside Oscillator and the Sync kinds, the waveform only fills the macro's parameter and has no
// effect on the node.
NODE_BENCH(BM_Lfo32, Kind::Lfo, Waveform::Sine, false);
NODE_BENCH(BM_WhiteNoise32, Kind::WhiteNoise, Waveform::Sine, false);
NODE_BENCH(BM_ColoredNoise16Sections32, Kind::ColoredNoise, Waveform::Sine, false);
NODE_BENCH(BM_PhysicalNoise16Sections32, Kind::PhysicalNoise, Waveform::Sine, false);
NODE_BENCH(BM_Wavefolder32, Kind::Wavefolder, Waveform::Sine, false);
NODE_BENCH(BM_CombResonator32, Kind::Comb, Waveform::Sine, false);
NODE_BENCH(BM_Unison8Saw32, Kind::Unison, Waveform::Saw, false);
NODE_BENCH(BM_SyncSawTriangleLaw32, Kind::SyncTriangle, Waveform::Saw, false);
NODE_BENCH(BM_SyncSawCubicLaw32, Kind::SyncCubic, Waveform::Saw, false);
NODE_BENCH(BM_SyncSineTriangleLaw32, Kind::SyncTriangle, Waveform::Sine, false);
NODE_BENCH(BM_SyncPulseCubicLaw32, Kind::SyncCubic, Waveform::Pulse, false);
NODE_BENCH(BM_MultiWaveTriangleLaw32, Kind::MultiWaveTriangle, Waveform::Sine, false);
NODE_BENCH(BM_MultiWaveCubicLaw32, Kind::MultiWaveCubic, Waveform::Sine, false);
NODE_BENCH(BM_Filter32, Kind::Filter, Waveform::Sine, false);
NODE_BENCH(BM_StateVariableFilter32, Kind::StateVariable, Waveform::Sine, false);
NODE_BENCH(BM_StateVariableFilter64, Kind::StateVariable, Waveform::Sine, true);
NODE_BENCH(BM_LadderFilter32, Kind::Ladder, Waveform::Sine, false);
NODE_BENCH(BM_LadderFilter64, Kind::Ladder, Waveform::Sine, true);
NODE_BENCH(BM_FilterBank32, Kind::FilterBank, Waveform::Sine, false);
NODE_BENCH(BM_Wavetable32, Kind::Wavetable, Waveform::Sine, false);
NODE_BENCH(BM_UnitDelay32, Kind::UnitDelay, Waveform::Sine, false);
NODE_BENCH(BM_VcaCurve32, Kind::Vca, Waveform::Sine, false);
NODE_BENCH(BM_VcaCurve64, Kind::Vca, Waveform::Sine, true);
NODE_BENCH(BM_Slew32, Kind::Slew, Waveform::Sine, false);
NODE_BENCH(BM_Slew64, Kind::Slew, Waveform::Sine, true);
NODE_BENCH(BM_SampleHold32, Kind::SampleHold, Waveform::Sine, false);
NODE_BENCH(BM_SampleHold64, Kind::SampleHold, Waveform::Sine, true);
NODE_BENCH(BM_SampleHoldBank4Channels32, Kind::HoldBank4, Waveform::Sine, false);
NODE_BENCH(BM_SampleHoldBank4Channels64, Kind::HoldBank4, Waveform::Sine, true);
NODE_BENCH(BM_StepClock32, Kind::StepClock, Waveform::Sine, false);
NODE_BENCH(BM_SequentialSwitch4Channels32, Kind::Switch4, Waveform::Sine, false);
NODE_BENCH(BM_SequentialSwitch4Channels64, Kind::Switch4, Waveform::Sine, true);
NODE_BENCH(BM_TriggerDelay4LanesSeries32, Kind::TriggerDelay4, Waveform::Sine, false);
NODE_BENCH(BM_ControlSequencer8Steps32, Kind::ControlSequencer8, Waveform::Sine, false);
NODE_BENCH(BM_FunctionGenerator4Segments32, Kind::FunctionGenerator4, Waveform::Sine, false);
NODE_BENCH(BM_FunctionGenerator4Segments64, Kind::FunctionGenerator4, Waveform::Sine, true);
// These two player runs differ only in speed, 1 against 2.6, so the gap between them is the cost
// of reading faster than the recorded rate.
NODE_BENCH(BM_SamplePlayerForwardLoop32, Kind::SamplePlayerLoop, Waveform::Sine, false);
NODE_BENCH(BM_SamplePlayerLevelBlend32, Kind::SamplePlayerFast, Waveform::Sine, false);
NODE_BENCH(BM_Granular16Grains32, Kind::Granular16, Waveform::Sine, false);

}  // namespace

// Stands outside the unnamed namespace because it defines main. The benchmarks register during
// static initialization and run only after main starts, by which time kSine has been filled.
BENCHMARK_MAIN();
