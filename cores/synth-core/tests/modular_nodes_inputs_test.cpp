// Node inputs: cable sums and port defaults in both precisions, the voice's
// performance signals, and the glide law behind the slew node.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/node_inputs.hpp"
#include "synth/voice/glide.hpp"

namespace corvina::synth {
namespace {

constexpr float kInff = std::numeric_limits<float>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

TEST(NodeInputGathering, CableSumsAndDefaults) {
  // Signal slots: 0: 7e5, 1: +inf, 2: 0.25, 3: -0.0
  const std::vector<float> s32 = {7e5f, kInff, 0.25f, -0.0f};
  const std::vector<double> s64 = {7e5, std::numeric_limits<double>::infinity(), 0.25, -0.0};
  const InputCable twice[] = {{0}, {0}};
  const InputCable infinite[] = {{1}};
  const InputCable scaled[] = {{2, 0, {2.0f, {}}, {0.5f, {}}}};
  // A live value replaces the fixed one beside it: the fixed scale 1 would give 0.25, but the
  // expected result is 0.1 × 0.25.
  const InputCable live[] = {{2, 0, {1.0f, 0.1}, {0.0f, {}}}};  // live scale used as binary32 0.1
  const InputCable negative_zero[] = {{3, 0, {1.0f, {}}, {-0.0f, {}}}};
  struct Case {
    InputPort port;
    double expected;
  };
  // Each port lists its cables and then the default used when there are none. Default kind 0 gives
  // 0, kind 1 the indexed figure, kind 2 the gate figure and kind 3 the constant 1.
  const Case cases[] = {
      {{twice, {}}, 1e6},                 // 1.4e6 clamped
      {{infinite, {}}, 0.0},              // a non-finite sum gives 0
      {{scaled, {}}, 1.0},                // 2 × 0.25 + 0.5
      {{live, {}}, static_cast<double>(0.1f * 0.25f)},
      {{negative_zero, {}}, -0.0},        // the -0.0 seed keeps a lone -0.0
      {{{}, {0, 0}}, 0.0},
      {{{}, {1, 0}}, 3.0},                // figure 0
      {{{}, {2, 0}}, 5.0},                // figure 2, the gate
      {{{}, {3, 0}}, 1.0},
  };
  FrameContext c64{};
  // All eight figures differ, so reading the wrong one cannot pass by chance.
  c64.figures = {3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0};
  FrameContext32 c32{};
  for (std::size_t i = 0; i < 8; ++i) c32.figures[i] = static_cast<float>(c64.figures[i]);
  for (const Case& c : cases) {
    // The output starts at 9, a value no row expects, so a port that is not written fails.
    float in32[1] = {9.0f};
    state_input::gather_signals({&c.port, 1}, s32, c32, in32);
    EXPECT_EQ(in32[0], static_cast<float>(c.expected)) << c.expected;
    // The sign is checked separately because 0.0 == -0.0 is true and the comparison above cannot
    // tell them apart.
    EXPECT_EQ(std::signbit(in32[0]), std::signbit(c.expected)) << c.expected;
    double in64[1] = {9.0};
    wide_input::gather_signals({&c.port, 1}, s64, c64, in64, {}, false);
    if (c.port.cables.data() == live) {
      // The live scale is rounded to binary32 even on the binary64 path, giving about
      // 0.0250000004; a full-width 0.1 would give 0.025.
      EXPECT_EQ(in64[0], static_cast<double>(0.1f) * 0.25);
    } else {
      EXPECT_EQ(in64[0], c.expected);
    }
    EXPECT_EQ(std::signbit(in64[0]), std::signbit(c.expected)) << c.expected;
  }
}

TEST(NodeInputGathering, OwnInputDefaultAndPreciseSum) {
  // Port 1 copies port 0's value as gathered this frame.
  const std::vector<double> s64 = {0.1, 0.2};
  const InputCable a[] = {{0}, {1}};
  // The default kind 4 refers to an input by index, here input 0. It works because ports are
  // gathered in order and port 0 is already written.
  const InputPort ports[] = {{a, {}}, {{}, {4, 0}}};
  const WideInputTerm terms0[] = {{ParameterValue::f64(1.0), ParameterValue::f64(0.0), 0},
                                  {ParameterValue::f64(1.0), ParameterValue::f64(0.0), 1}};
  const std::span<const WideInputTerm> terms[] = {terms0, {}};
  double in[2] = {};
  testing::AudioPathCounter counter;
  wide_input::gather_signals(ports, s64, FrameContext{}, in, terms, true);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_EQ(in[0], 0.1 + 0.2);  // the compensated sum rounded once
  EXPECT_EQ(in[1], in[0]);
  wide_input::gather_signals(ports, s64, FrameContext{}, in, terms, false);
  // The plain path spells out its order: start from -0.0, then add offset + scale × signal for one
  // cable after the other.
  EXPECT_EQ(in[0], -0.0 + (0.0 + 1.0 * 0.1) + (0.0 + 1.0 * 0.2));
}

TEST(NodeInputGatheringDeathTest, BrokenPorts) {
  // The default names input 3 although there is only one port.
  const InputPort own[] = {{{}, {4, 3}}};
  float in[1] = {};
  EXPECT_DEATH(state_input::gather_signals(own, {}, FrameContext32{}, in), "input default index");
  const InputPort odd[] = {{{}, {9, 0}}};
  EXPECT_DEATH(state_input::gather_signals(odd, {}, FrameContext32{}, in), "input default kind");
  // Slot 5 lies outside the empty signal list, so the gather must abort rather than read past its
  // end.
  const InputCable far[] = {{5}};
  const InputPort cabled[] = {{far, {}}};
  EXPECT_DEATH(state_input::gather_signals(cabled, {}, FrameContext32{}, in), "cable source slot");
}

TEST(PerformanceSignals, BuildClearAndNoteStart) {
  PerformanceSignals p = PerformanceSignals::make(48000.0f);
  // A one-pole smoother with a 5 ms time constant: 240 frames at 48 kHz, so each frame covers
  // about 0.00416 of the remaining distance. The two precisions use different formulas, and each
  // is checked against its own.
  EXPECT_EQ(p.base32[0].coefficient, 1.0f - std::exp(-1.0f / (48000.0f * 0.005f)));
  EXPECT_EQ(p.base[0].coefficient, -std::expm1(-1.0 / (48000.0 * (5.0 * 0.001))));
  // A rate of 0 is raised to 1, which keeps the division finite.
  EXPECT_EQ(PerformanceSignals::make(0.0f).base32[0].coefficient, 1.0f - std::exp(-1.0f / 0.005f));

  p.authored = {0.5f, kNaNf, 1.0f, 0.0f};
  // The values set here must be gone after the clear, while the base layer goes straight to the
  // authored values.
  p.note[0].current = p.note[0].target = 0.3;
  p.expression_active = true;
  p.clear(false);
  EXPECT_FALSE(p.expression_active);
  EXPECT_EQ(p.note[0].current, 0.0);
  EXPECT_EQ(p.base[0].current, 0.5);
  EXPECT_EQ(p.base32[0].target, 0.5f);
  EXPECT_EQ(p.base[1].current, 0.0);  // a NaN authored value leaves the base alone

  // A retaining start glides the base layer from the binary32 smoother.
  p.base32[2].current = 0.25f;
  p.start_note(true, {true, {kNaNf, 0.7f, 0.0f, 0.0f}});
  // The glide starts at the binary32 smoother's 0.25 and heads for the authored 1.0. The note
  // layer, in contrast, starts directly at the given initial values.
  EXPECT_EQ(p.base[2].current, 0.25);
  EXPECT_EQ(p.base[2].target, 1.0);
  EXPECT_TRUE(p.note_layer_set);
  EXPECT_EQ(p.note[1].current, static_cast<double>(0.7f));
  EXPECT_EQ(p.note[0].current, 0.0);  // NaN initial value ignored
  // A second retaining start leaves the base alone: the note layer is set.
  p.base32[2].current = 0.75f;
  p.start_note(true, {true, {}});
  EXPECT_EQ(p.base[2].current, 0.25);
  // Without initial values the start is a clear.
  p.start_note(false, {});
  EXPECT_FALSE(p.note_layer_set);
  EXPECT_EQ(p.note[1].current, 0.0);
}

TEST(PerformanceSignals, Expression) {
  PerformanceSignals p = PerformanceSignals::make(48000.0f);
  // Expression that is zero throughout does not switch the layer on.
  p.set_expression({0.0f, 0.0f, 0.0f, 0.0f}, true);
  EXPECT_FALSE(p.expression_active);
  // With the flag true the current value jumps to the new one and the target goes with it; with
  // false, further down, only the target moves.
  p.set_expression({0.0f, 0.5f, kNaNf, 0.0f}, true);
  EXPECT_TRUE(p.expression_active);
  EXPECT_EQ(p.expression[1].current, 0.5);
  p.set_expression({0.2f, kInff, 0.0f, 0.0f}, false);
  EXPECT_EQ(p.expression[0].current, 0.0);
  EXPECT_EQ(p.expression[0].target, static_cast<double>(0.2f));
  EXPECT_EQ(p.expression[1].target, 0.5);  // non-finite ignored
}

TEST(GlideLaw, SettingsAreSanitisedAndCached) {
  struct Case {
    GlideKind kind;
    GlideSettings in;
    float rise, fall, reset;
  };
  // Non-finite times fall back to the defaults of their kind, 24 and 36 for linear and 120 and 250
  // for exponential. Finite ones are clamped: 2e9 becomes 1e9, and an exponential time of 0
  // becomes 0.01, which keeps its division finite.
  const Case cases[] = {
      {GlideKind::Linear, {kNaNf, kInff, kNaNf}, 24.0f, 36.0f, 0.0f},
      {GlideKind::Linear, {-5.0f, 2e9f, 3e6f}, 0.0f, 1e9f, 1e6f},
      {GlideKind::Exponential, {kNaNf, kNaNf, -3e6f}, 120.0f, 250.0f, -1e6f},
      {GlideKind::Exponential, {0.0f, 1e5f, 2.0f}, 0.01f, 60000.0f, 2.0f},
  };
  for (const Case& c : cases) {
    const GlideState s = SlewNode::make(c.kind, c.in, 48000.0f);
    EXPECT_EQ(s.rise, c.rise);
    EXPECT_EQ(s.fall, c.fall);
    EXPECT_EQ(s.reset, c.reset);
    if (c.kind == GlideKind::Linear) {
      // A linear setting is a speed in units per second, so dividing by the rate gives units per
      // frame. An exponential one is a time constant in milliseconds.
      EXPECT_EQ(s.rise_coefficient, static_cast<double>(c.rise) / 48000.0);
    } else {
      EXPECT_EQ(s.rise_coefficient, -std::expm1(-1000.0 / (static_cast<double>(c.rise) * 48000.0)));
    }
  }
  // An unchanged setting keeps its coefficient; a new kind recomputes both.
  GlideState s = SlewNode::make(GlideKind::Linear, {10.0f, 20.0f, 0.0f}, 48000.0f);
  // The planted 123 could not come out of the formula, so its survival shows that the unchanged
  // rise was not recomputed; only the fall, from 20 to 30, was.
  s.rise_coefficient = 123.0;
  glide_law::set_times(s, {10.0f, 30.0f, 0.0f});
  EXPECT_EQ(s.rise_coefficient, 123.0);
  EXPECT_EQ(s.fall_coefficient, 30.0 / 48000.0);
  // The rounding remainder belongs to the old kind's motion, so a change of kind clears it. Both
  // coefficients are recomputed although the times stay the same.
  s.compensation = 1e-20;
  glide_law::update_if_kind(s, GlideKind::Exponential, {10.0f, 30.0f, 0.0f});
  EXPECT_EQ(s.compensation, 0.0);
  EXPECT_EQ(s.rise_coefficient, -std::expm1(-1000.0 / (10.0 * 48000.0)));
  // A NaN rate becomes 48000, and one below 1 is raised to 1.
  EXPECT_EQ(SlewNode::make(GlideKind::Linear, {}, kNaNf).rate, 48000.0);
  EXPECT_EQ(SlewNode::make(GlideKind::Linear, {}, 0.5f).rate, 1.0);
}

TEST(GlideLaw, LinearLandsExactlyAndExponentialNeverPasses) {
  // 0.1 units per frame from 0 toward 1: no overshoot, exact landing.
  GlideState lin = SlewNode::make(GlideKind::Linear, {4800.0f, 4800.0f, 0.0f}, 48000.0f);
  int frames = 0;
  testing::AudioPathCounter counter;
  // The bound of 100 frames keeps a glide that never lands from hanging the test.
  while (lin.value != 1.0 && frames < 100) {
    const auto step = SlewNode::step(lin, 1.0, false, false, false);
    EXPECT_LE(step.value, 1.0);
    ++frames;
  }
  EXPECT_EQ(lin.value, 1.0);
  // Adding 0.1 ten times in plain binary64 gives 0.9999999999999999 and would need an eleventh
  // frame. Landing in ten depends on the compensation carried from step to step.
  EXPECT_EQ(frames, 10);
  GlideState ex = SlewNode::make(GlideKind::Exponential, {1.0f, 1.0f, 0.0f}, 48000.0f);
  for (int i = 0; i < 100000; ++i) {
    SlewNode::step(ex, -0.5, false, false, false);
    ASSERT_GE(ex.value, -0.5);
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_NEAR(ex.value, -0.5, 1e-12);
}

TEST(GlideLaw, ResetHoldAndJump) {
  // 48000 units per second at 48 kHz is one unit per frame, so 0.75 becomes 1.75 after one step.
  GlideState s = SlewNode::make(GlideKind::Linear, {48000.0f, 48000.0f, 0.75f}, 48000.0f);
  EXPECT_EQ(SlewNode::step(s, 10.0, true, false, false).value, 0.75);  // rising edge
  EXPECT_EQ(SlewNode::step(s, 10.0, true, false, false).value, 1.75);  // gate held high: follows
  EXPECT_EQ(SlewNode::step(s, 10.0, false, true, false).value, 1.75);  // hold
  const auto jump = SlewNode::step(s, std::numeric_limits<double>::infinity(), false, false, true);
  EXPECT_EQ(jump.value, 0.0);  // a non-finite target is 0
  EXPECT_EQ(jump.change, -1.75);
  // A jump is still limited to 1e6.
  EXPECT_EQ(SlewNode::step(s, 5e6, false, false, true).value, 1e6);
  // A zero rate holds the value.
  double comp = 0.0;
  EXPECT_EQ(glide_law::step(0.0, GlideKind::Linear, comp, 0.25, 1.0), 0.25);
}

}  // namespace
}  // namespace corvina::synth

namespace corvina::synth {
namespace {

// A ring of 4 cells per history (mask 3), cursor 6: the source's history at
// offset 0, the gate history at offset 4.
struct History {
  // `cells` has to stay declared before `ring`, since members are initialised in declaration order
  // and the ring is built from it.
  std::vector<double> cells = {10.0, 11.0, 12.0, 13.0, 1.0, 0.0, 0.0, 0.0};
  WideTransport ring{cells, 6, 3};
};

TEST(NodeInputGatheringTransport, DelayedCablesAndGate) {
  History h;
  const std::vector<double> signals = {-0.0, 0.5};
  const InputCable delayed[] = {{0, 1, {2.0f, {}}, {0.0f, {}}}, {1, 0, {1.0f, {}}, {0.0f, {}}}};
  const InputCable lone_zero[] = {{0, 0, {1.0f, {}}, {-0.0f, {}}}};
  // A route gives the start of a history in the ring and the delay in frames. The first cable
  // reads one frame back, and the second has delay 0 and takes the current signal.
  const WideRoute routes0[] = {{0, 1}, {0, 0}};
  const WideRoute routes1[] = {{0, 0}};
  const std::span<const WideRoute> routes[] = {routes0, routes1, {}, {}};
  // The third number of a gate default is its delay in frames: port 2 looks two frames back in the
  // gate history and port 3 reads the gate directly.
  const InputPort ports[] = {{delayed, {}}, {lone_zero, {}}, {{}, {2, 0, 2}}, {{}, {2, 0, 0}}};
  FrameContext context{};
  context.figures[2] = 1.0;
  const WideTransportResources transport{&h.ring, routes, true, 4};
  double in[4] = {};
  testing::AudioPathCounter counter;
  wide_input::gather_with_transport(ports, signals, context, in, transport, {}, false);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_EQ(in[0], 2.0 * 11.0 + 0.5);  // cell (6 - 1) & 3 = 1
  EXPECT_TRUE(std::signbit(in[1]));    // no -0.0 seed: a lone -0.0 term stays -0.0
  EXPECT_EQ(in[2], 1.0);               // gate history cell 4 + ((6 - 2) & 3) = 4
  EXPECT_EQ(in[3], 1.0);               // no delay: figure 2
}

TEST(NodeInputGatheringTransportDeathTest, DelayedGateNeedsItsHistory) {
  History h;
  const InputPort gate[] = {{{}, {2, 0, 1}}};
  // The first call has no ring at all, and the second has one but declares no gate history. Each
  // stops with its own message.
  double in[1] = {};
  EXPECT_DEATH(wide_input::gather_with_transport(gate, {}, FrameContext{}, in, {}, {}, false),
               "compiled wide transport");
  const WideTransportResources no_gate{&h.ring, {}, false, 0};
  EXPECT_DEATH(wide_input::gather_with_transport(gate, {}, FrameContext{}, in, no_gate, {}, false), "gate history");
}

}  // namespace
}  // namespace corvina::synth
