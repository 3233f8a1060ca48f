// The node frame dispatcher: output sanitising, precision paths, every port
// written, the wrong-path deaths, and the oscillator and LFO frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/node_runtime.hpp"
#include "synth/phase_reconstruction/kernels/kernels.hpp"

namespace corvina::synth {
namespace {

// Checks render_frame from the caller's side and the oscillator and LFO nodes beneath it. Frame
// holds the scratch spans and context that a render call needs, while oscillator_row and built_row
// make the rows it renders. A row carries binary32 controls, an optional binary64 copy and the
// node state, and the tests show which copy a law reads by giving the two different levels or by
// looking into the state afterwards. The death tests cover rows sent down a path they do not
// support and spans that are too short. The node tests at the end bypass the dispatcher, except
// for one LFO frame.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Oscillator controls: ratio, transpose, fine, level, width, start, restart.
std::vector<float> oscillator_controls(float level = 1.0f, float width = 0.5f) {
  return {1.0f, 0.0f, 0.0f, level, width, 0.0f, 0.0f};
}

// A voice-side fixture: scratch spans and a context, as the voice render
// hands them to the dispatcher.
struct Frame {
  // Eight ports each way suit the oscillator tests; a test with more ports has to resize both
  // vectors before it calls run.
  std::vector<float> in32 = std::vector<float>(8);
  std::vector<float> out32 = std::vector<float>(8);
  FrameContext context{};
  // The context is a member, so successive calls on one Frame share it. The rate passed here has
  // to match the 48000 given to the nodes when they are made.
  FrameResult run(NodeStorageRow& row, std::span<const double> inputs, std::span<double> outputs,
                  bool checked = false) {
    return render_frame(row, inputs, false, context, 48000.0f, false, outputs, in32, out32, nullptr, checked);
  }
};

// Law Binary64 goes through make_wide, which takes a binary64 start phase; the other laws share
// make. Nothing here derives controls64 from controls, so a caller can leave the copy empty or
// give it different numbers to show which one is read.
NodeStorageRow oscillator_row(OscillatorLaw law, Waveform w, std::vector<float> controls,
                              std::vector<double> controls64 = {}) {
  NodeStorageRow row{std::move(controls), std::move(controls64),
                     law == OscillatorLaw::Binary64
                         ? NodeRuntime::of<NodeVariant::Oscillator>(OscillatorNode::make_wide(w, 48000.0f, 0.0))
                         : NodeRuntime::of<NodeVariant::Oscillator>(OscillatorNode::make(w, law, 48000.0f, 0.0f)),
                     false};
  return row;
}

TEST(ModularNodeDispatch, OutputSanitisingTable) {
  struct Case {
    double value, expected;
  };
  // Infinities and NaN become +0 whatever their sign, finite values stop at ±1e6, and −0.0 passes
  // with its sign kept. The limit itself is unchanged.
  const Case cases[] = {{kInf, 0.0},  {-kInf, 0.0},   {kNaN, 0.0},     {-2e6, -1e6},
                        {2e6, 1e6},   {-0.0, -0.0},   {0.25, 0.25},    {1e6, 1e6}};
  for (const Case& c : cases) {
    double d = c.value;
    sanitize_outputs_f64({&d, 1});
    // −0.0 compares equal to 0.0, so the value check below would miss a lost or invented sign.
    EXPECT_EQ(std::signbit(d), std::signbit(c.expected)) << c.value;
    EXPECT_EQ(d, c.expected) << c.value;
    float f = static_cast<float>(c.value);
    sanitize_outputs_f32({&f, 1});
    EXPECT_EQ(std::signbit(f), std::signbit(c.expected)) << c.value;
    EXPECT_EQ(f, static_cast<float>(c.expected)) << c.value;
  }
  // Through a frame: a held saw at −1 times the level, on the binary32 path
  // (law 1) and the binary64 entry (law 3). Level −inf gives +inf.
  for (const OscillatorLaw law : {OscillatorLaw::Accurate, OscillatorLaw::Binary64}) {
    // With the saw at −1, level 2e6 gives −2e6, which is limited to −1e6, and level 0 gives −0.0,
    // which has to arrive with its sign.
    for (const Case& c : {Case{-kInf, 0.0}, Case{2e6, -1e6}, Case{kNaN, 0.0}, Case{0.0, -0.0}}) {
      std::vector<float> ctl32 = oscillator_controls(static_cast<float>(c.value));
      std::vector<double> ctl64;
      // Law 3 reads the binary64 copy. It holds the widened binary32 numbers, so both laws start
      // from the same level.
      if (law == OscillatorLaw::Binary64) ctl64.assign(ctl32.begin(), ctl32.end());
      NodeStorageRow row = oscillator_row(law, Waveform::Saw, ctl32, ctl64);
      Frame frame;
      const double inputs[4] = {0.0, 0.0, 0.0, 0.0};  // 0 Hz: the naive saw at phase 0
      // No case expects 5.0, so an output left unwritten shows.
      double out[1] = {5.0};
      ASSERT_TRUE(frame.run(row, inputs, out));
      EXPECT_EQ(out[0], c.expected) << static_cast<int>(law) << " " << c.value;
      EXPECT_EQ(std::signbit(out[0]), std::signbit(c.expected)) << static_cast<int>(law) << " " << c.value;
    }
  }
}

TEST(ModularNodeDispatch, Binary32NodeInABinary64GraphSeesRoundedInputs) {
  // Input 2 is a frequency offset in Hz: the node's frequency shows what it
  // received.
  NodeStorageRow row = oscillator_row(OscillatorLaw::Accurate, Waveform::Sine, oscillator_controls(), {1, 0, 0, 2, 0.5, 0, 0});
  Frame frame;
  const double inputs[4] = {0.0, 0.0, 0.1, 0.0};
  double out[1];
  ASSERT_TRUE(frame.run(row, inputs, out));
  const auto& osc = std::get<0>(row.node.state);
  // 0.1 has no exact binary form and 0.1f differs from the double 0.1, so this equality shows that
  // the input was rounded before the node used it.
  EXPECT_EQ(osc.accurate().frequency(), static_cast<double>(0.1f));
  EXPECT_EQ(frame.in32[2], 0.1f);
  // Laws 0 and 1 read the binary32 mirror (level 1), not the binary64 level 2,
  // and the binary32 output is widened exactly.
  EXPECT_EQ(out[0], static_cast<double>(frame.out32[0]));
  EXPECT_EQ(out[0], 0.0);  // sin at phase 0 × level 1
  // The first frame is 0 at either level, so it takes this second one to tell level 1 from level
  // 2. The phase has moved by one step of 0.1f / 48000, and the sine is rounded to binary32 before
  // it is widened.
  frame.run(row, inputs, out);
  EXPECT_EQ(out[0], static_cast<double>(static_cast<float>(std::sin(2 * M_PI * (0.1f / 48000.0)))));
}

// Makes one renderable row per variant, with as many controls as the variant's storage check
// demands. Variants not listed fall to the default and become a UnitDelay, which needs no controls
// and drives no ports.
NodeStorageRow built_row(NodeVariant v) {
  const std::vector<float> noise_controls = {1.0f, -3.0103f, 20.0f, 20000.0f, 1000.0f, 3.0f, 0.0f, 0.0f};
  switch (v) {
    case NodeVariant::Oscillator:
      return oscillator_row(OscillatorLaw::Accurate, Waveform::Saw, oscillator_controls());
    case NodeVariant::Lfo:
      return {{5.0f, 1.0f, 0.0f, 0.0f}, {}, NodeRuntime::of<NodeVariant::Lfo>(LfoNode::make(LfoShape::Sine, true, 48000.0f)), false};
    case NodeVariant::WhiteNoise:
      return {{1.0f}, {}, NodeRuntime::of<NodeVariant::WhiteNoise>(WhiteNoiseNode::make(7)), false};
    case NodeVariant::ShapedNoise:
      return {noise_controls, {},
              NodeRuntime::of<NodeVariant::ShapedNoise>(NoiseNode::make(8, 9, noise_controls, NoiseLaw::Physical, 48000.0)),
              false};
    case NodeVariant::Wavefolder:
      return {{2, 0, 1, 1, 1, 0, 1}, {}, NodeRuntime::of<NodeVariant::Wavefolder>(), false};
    case NodeVariant::CombResonator:
      return {{1, 0, 0, 0.8f, 0.25f, 1, 1, 1, 1}, {},
              NodeRuntime::of<NodeVariant::CombResonator>(
                  CombResonatorNode::prepare({48000.0, 2048, 20}, CombResonatorMode::Feedback)),
              false};
    case NodeVariant::FmOperatorSource: {
      // Static because the node is given the handle's address and the row leaves this function; a
      // local handle would be gone by the first frame.
      static const KernelTablesHandle kernels = plain_kernel_tables(kernel_paths(dsp::cpu_features()));
      return {{1, 0, 0, 1, 1, 0, 0}, {},
              NodeRuntime::of<NodeVariant::FmOperatorSource>(
                  FmOperatorNode::make(PhaseSourceLaw::Reconstructed20, &kernels, 48000.0f, 0.25f)),
              false};
    }
    case NodeVariant::NativeFm64:
      // Both control copies are filled: with an empty binary64 copy this variant dies asking for
      // the wide entry, as the death test below shows.
      return {{1, 0, 0, 1, 1, 0, 0}, {1, 0, 0, 1, 1, 0, 0},
              NodeRuntime::of<NodeVariant::NativeFm64>(Fm64Node::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, 0.25)),
              false};
    case NodeVariant::Unison: {
      std::vector<float> ctl = {1, 0, 0, 1, 0.5f, 0, 1, 15, 0.6f, 0, 1};
      return {ctl, {}, NodeRuntime::of<NodeVariant::Unison>(UnisonNode::make(10, 1, ctl, 48000.0f)), false};
    }
    default:
      return {{}, {}, NodeRuntime::of<NodeVariant::UnitDelay>(), false};
  }
}

TEST(ModularNodeDispatch, EveryBuiltVariantWritesAllItsPortsWithoutAllocating) {
  struct Case {
    NodeVariant variant;
    std::size_t driven;  // output ports the variant writes
  };
  for (const auto& [v, driven] : {Case{NodeVariant::Oscillator, 1}, Case{NodeVariant::Lfo, 1},
                                  Case{NodeVariant::WhiteNoise, 1}, Case{NodeVariant::ShapedNoise, 3},
                                  Case{NodeVariant::Wavefolder, 4}, Case{NodeVariant::CombResonator, 10},
                                  Case{NodeVariant::Unison, 12}, Case{NodeVariant::FmOperatorSource, 1},
                                  Case{NodeVariant::NativeFm64, 1},
                                  Case{NodeVariant::UnitDelay, 0}}) {
    NodeStorageRow row = built_row(v);
    Frame frame;
    // Frame's eight slots are too few for the nine inputs and twelve outputs used here. The resize
    // comes before the counter exists, so its allocation is not part of the measured frames.
    frame.in32.resize(12);
    frame.out32.resize(12);
    const double inputs[9] = {220.0, 220.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0};
    double out[12];
    testing::AudioPathCounter counter;
    for (int i = 0; i < 64; ++i) {
      // NaN in all twelve slots makes an unwritten port fail the check below. This includes ports
      // beyond the driven ones, which the dispatcher has to clear itself.
      for (double& o : out) o = kNaN;
      ASSERT_TRUE(frame.run(row, inputs, out));
      for (const double o : out) ASSERT_TRUE(std::isfinite(o)) << static_cast<int>(v);
    }
    EXPECT_TRUE(counter.clean()) << counter.describe();
    // Ports the variant does not drive are 0.
    for (std::size_t p = driven; p < 12; ++p) EXPECT_EQ(out[p], 0.0) << static_cast<int>(v) << " " << p;
    // UnitDelay drives no ports, and any_of over an empty range is false. For the others one
    // nonzero port in the last frame is enough, since some ports may rest at 0 with these inputs.
    if (driven > 0) {
      EXPECT_TRUE(std::any_of(out, out + driven, [](double o) { return o != 0.0; })) << static_cast<int>(v);
    }
  }
}

TEST(ModularNodeDispatchDeathTest, WrongPathsDieWithTheirTexts) {
  struct Case {
    NodeVariant variant;
    std::size_t controls;
    bool checked_entry;
    const char* text;
  };
  // The texts are matched as patterns inside the death message. The wide variants have an empty
  // binary64 copy, so they reach the binary32 dispatcher. The last two rows are one control short:
  // the state-variable filter takes 8 and the filter bank 34.
  const Case cases[] = {
      {NodeVariant::NativeFm64, 7, false, "native FM requires the validated wide entry"},
      {NodeVariant::WideLadderFilter, 8, false, "native wide filter cannot enter binary32 dispatcher"},
      {NodeVariant::WideStateVariableFilter, 8, false, "native wide filter cannot enter binary32 dispatcher"},
      {NodeVariant::WideValue, 0, true, "wide value state requires precise signal dispatch"},
      {NodeVariant::WideFunctionGenerator, 10, false, "native function cannot enter binary32 dispatcher"},
      {NodeVariant::StateVariableFilter, 7, false, "compiled node control storage matches its catalog"},
      {NodeVariant::FilterBank, 33, false, "compiled node control storage matches its catalog"},
  };
  for (const Case& c : cases) {
    // Default-constructed states are enough for most variants, because the call dies before any
    // sample is rendered.
    const auto runtime = [](NodeVariant v) {
      switch (v) {
        case NodeVariant::NativeFm64:
          return NodeRuntime::of<NodeVariant::NativeFm64>(
              Fm64Node::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, 0.0));
        case NodeVariant::WideLadderFilter: return NodeRuntime::of<NodeVariant::WideLadderFilter>();
        case NodeVariant::WideStateVariableFilter: return NodeRuntime::of<NodeVariant::WideStateVariableFilter>();
        case NodeVariant::WideValue: return NodeRuntime::of<NodeVariant::WideValue>();
        case NodeVariant::WideFunctionGenerator: return NodeRuntime::of<NodeVariant::WideFunctionGenerator>();
        case NodeVariant::StateVariableFilter: return NodeRuntime::of<NodeVariant::StateVariableFilter>();
        default: return NodeRuntime::of<NodeVariant::FilterBank>();
      }
    };
    NodeStorageRow row{std::vector<float>(c.controls), {}, runtime(c.variant), false};
    Frame frame;
    const double inputs[1] = {0.0};
    double out[1];
    // render_frame_checked takes binary32 ports directly, so this branch needs neither Frame nor
    // its scratch vectors.
    if (c.checked_entry) {
      const float in32[1] = {0.0f};
      float out32[1];
      EXPECT_DEATH(render_frame_checked(row, in32, false, {}, 48000.0f, false, out32, nullptr), c.text);
    } else {
      EXPECT_DEATH(frame.run(row, inputs, out), c.text);
    }
  }
  // Scratch spans too short.
  Frame frame;
  const double inputs[2] = {0.0, 0.0};
  double out[2];
  NodeStorageRow osc = oscillator_row(OscillatorLaw::Legacy, Waveform::Sine, oscillator_controls());
  // Each of the next two calls gets one scratch vector of length 1 for two ports, while the other
  // has 8, so the text names the span at fault.
  std::vector<float> short_in(1), short_out(1), wide(8);
  EXPECT_DEATH(render_frame(osc, inputs, false, {}, 48000.0f, false, out, short_in, wide, nullptr, false),
               "compiled adapter input span");
  EXPECT_DEATH(render_frame(osc, inputs, false, {}, 48000.0f, false, out, wide, short_out, nullptr, false),
               "compiled adapter output span");
  // Too few oscillator ports.
  EXPECT_DEATH(frame.run(osc, inputs, out), "oscillator input index");
}

TEST(ModularOscillatorNode, PulseWidthSumIsSanitisedAndClamped) {
  struct Case {
    float control, input, expected32;
    double expected64;
  };
  // The width is control plus input, limited to 0.05 to 0.95. A non-finite sum becomes 0.5 and is
  // not clamped, so 0.5 plus infinity gives 0.5 and not 0.95. The binary64 limits are the widened
  // binary32 ones, hence 0.949999988079071. In the last row the order of rounding shows: the
  // binary32 sum is about 0.4000000060, the binary64 sum about 0.4000000134.
  const Case cases[] = {{0.9f, 0.2f, 0.95f, 0.949999988079071},
                        {kNaNf, 0.0f, 0.5f, 0.5},
                        {0.5f, std::numeric_limits<float>::infinity(), 0.5f, 0.5},
                        {0.1f, -0.2f, 0.05f, 0.05000000074505806},
                        {0.3f, 0.1f, 0.3f + 0.1f, static_cast<double>(0.3f) + static_cast<double>(0.1f)}};
  for (const Case& c : cases) {
    OscillatorNode n32 = OscillatorNode::make(Waveform::Pulse, OscillatorLaw::Accurate, 48000.0f, 0.0f);
    const std::vector<float> ctl = oscillator_controls(1.0f, c.control);
    const float in[4] = {220.0f, 0.0f, 0.0f, c.input};
    n32.frame_f32(in, ctl);
    EXPECT_EQ(n32.accurate().pulse_width(), static_cast<double>(c.expected32)) << c.control << " " << c.input;
    OscillatorNode n64 = OscillatorNode::make_wide(Waveform::Pulse, 48000.0f, 0.0);
    const double in64[4] = {220.0, 0.0, 0.0, c.input};
    // The explicit span selects the form that takes binary64 inputs with binary32 controls.
    n64.frame_f64(in64, std::span<const float>(ctl));
    EXPECT_EQ(n64.accurate().pulse_width(), c.expected64) << c.control << " " << c.input;
  }
}

TEST(ModularOscillatorNode, WideFrequencySanitising) {
  // Multiplied in binary32 first and widened afterwards; the product rounds to exactly 21600.
  const double limit = static_cast<double>(48000.0f * 0.45f);
  struct Case {
    double base, expected;
  };
  // Infinity falls back to 440 like NaN and does not stop at the limit; finite values are clamped,
  // −5 to 0 and 30000 to 21600.
  for (const Case& c : {Case{kInf, 440.0}, Case{-5.0, 0.0}, Case{30000.0, limit}, Case{kNaN, 440.0}}) {
    OscillatorNode n = OscillatorNode::make_wide(Waveform::Sine, 48000.0f, 0.0);
    const double in[4] = {c.base, 0.0, 0.0, 0.0};
    const double ctl[7] = {1, 0, 0, 1, 0.5, 0, 0};
    n.frame_f64(in, ctl);
    EXPECT_EQ(n.accurate().frequency(), c.expected) << c.base;
  }
}

TEST(ModularOscillatorNode, LawsAndStartPhases) {
  // Law 2 rounds its sample to binary32 before the binary64 level; law 3 does not.
  OscillatorNode wide2 = OscillatorNode::make(Waveform::Sine, OscillatorLaw::AccurateWideTuning, 48000.0f, 0.1f);
  // Both nodes start at the same widened 0.1f. A start at phase 0 would give sine 0 for both laws,
  // and the inequality below could not hold.
  OscillatorNode wide3 = OscillatorNode::make_wide(Waveform::Sine, 48000.0f, static_cast<double>(0.1f));
  const double in[4] = {440.0, 0.0, 0.0, 0.0};
  const double ctl[7] = {1, 0, 0, 3, 0.5, 0, 0};
  const double v2 = wide2.frame_f64(in, ctl), v3 = wide3.frame_f64(in, ctl);
  // Dividing v3 by the level 3 recovers the unrounded sample. Rounding that to binary32 and
  // multiplying by 3 again in binary64 repeats what law 2 does.
  EXPECT_EQ(v2, static_cast<double>(static_cast<float>(v3 / 3.0)) * 3.0);
  EXPECT_NE(v2, v3);
  // Start phases of every law.
  struct Case {
    float start;
    double phase;
  };
  // A start phase keeps its fraction, so 1.25 becomes 0.25 and −0.25 becomes 0.75, while NaN
  // starts at 0. These numbers are exact in binary32, so one table serves both precisions.
  for (const Case& c : {Case{1.25f, 0.25}, Case{-0.25f, 0.75}, Case{kNaNf, 0.0}}) {
    EXPECT_EQ(OscillatorNode::make(Waveform::Saw, OscillatorLaw::Legacy, 48000.0f, c.start).legacy().phase, c.phase);
    EXPECT_EQ(OscillatorNode::make(Waveform::Saw, OscillatorLaw::Accurate, 48000.0f, c.start).accurate().normalised_phase(),
              c.phase);
    EXPECT_EQ(OscillatorNode::make_wide(Waveform::Saw, 48000.0f, c.start).accurate().normalised_phase(), c.phase);
  }
  // The legacy triangle keeps an integrator beside its phase, and the two have to agree from the
  // first sample: 1 at half a period, −1 at phase 0. set_start_phase has to update both, not the
  // phase alone.
  OscillatorNode legacy = OscillatorNode::make(Waveform::Triangle, OscillatorLaw::Legacy, 48000.0f, 0.5f);
  EXPECT_EQ(legacy.legacy().integrator, 1.0f);
  legacy.set_start_phase(0.0);
  EXPECT_EQ(legacy.legacy().integrator, -1.0f);
}

TEST(ModularLfoNode, RateSanitisingAndConstantAtZero) {
  struct Case {
    float given, equivalent;
  };
  // A NaN rate runs as 1 Hz, 100 stops at 40 and −3 stops at 0.
  for (const bool accurate : {false, true})
    for (const LfoShape shape : {LfoShape::Sine, LfoShape::Triangle})
      for (const Case& c : {Case{kNaNf, 1.0f}, Case{100.0f, 40.0f}, Case{-3.0f, 0.0f}}) {
        LfoNode a = LfoNode::make(shape, accurate, 48000.0f), b = LfoNode::make(shape, accurate, 48000.0f);
        // Two LFOs run in step with the given and the equivalent rate. Exact equality over 3000
        // samples also catches a small difference in the phase step, which would build up.
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(a.sample(c.given), b.sample(c.equivalent)) << i;
      }
  for (const bool accurate : {false, true}) {
    LfoNode sine = LfoNode::make(LfoShape::Sine, accurate, 48000.0f);
    LfoNode tri = LfoNode::make(LfoShape::Triangle, accurate, 48000.0f);
    for (int i = 0; i < 10; ++i) {
      // At rate 0 the phase never leaves its start, so the sine stays at 0 and the triangle at its
      // lowest point, −1.
      EXPECT_EQ(sine.sample(0.0f), 0.0f);
      EXPECT_EQ(tri.sample(0.0f), -1.0f);
    }
  }
  // 40 Hz accurate LFO: a quarter period after 300 samples.
  LfoNode lfo = LfoNode::make(LfoShape::Sine, true, 48000.0f);
  for (int i = 0; i < 300; ++i) lfo.sample(40.0f);
  // At 40 Hz a period is 48000 / 40 = 1200 samples. sample returns the value before it advances,
  // so the call after 300 steps sees phase 0.25. The sine is flat there, and a tiny phase error
  // disappears in the rounding to 1.
  EXPECT_EQ(lfo.sample(40.0f), 1.0f);
  // Depth and offset through the dispatcher.
  NodeStorageRow row{{0.0f, 0.5f, 0.25f, 0.0f}, {}, NodeRuntime::of<NodeVariant::Lfo>(LfoNode::make(LfoShape::Triangle, false, 48000.0f)), false};
  Frame frame;
  double out[1];
  // Rate 0 holds the triangle at −1, so depth 0.5 and offset 0.25 give −1 × 0.5 + 0.25 = −0.25.
  frame.run(row, {}, out);
  EXPECT_EQ(out[0], -0.25);
}

}  // namespace
}  // namespace corvina::synth
