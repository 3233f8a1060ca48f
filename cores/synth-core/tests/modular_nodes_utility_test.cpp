// The small value nodes: utility kinds in three precisions, sample-and-hold,
// the sequential switch, the sample-hold bank in both precisions, the slew
// law and the step clock; each through its own make and through the frame
// dispatcher under the counting helper.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/node_runtime.hpp"

namespace corvina::synth {
namespace {

// Both NaN constants serve as deliberately bad controls and inputs. The binary64 one also
// pre-fills an output array.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Scratch and settings for one dispatched frame. The two 140-value buffers are handed to the
// dispatcher as binary32 working space; node state stays in the row, so one Frame can drive
// several rows in turn.
struct Frame {
  std::vector<float> in32 = std::vector<float>(140);
  std::vector<float> out32 = std::vector<float>(140);
  FrameContext context{};
  float rate = 48000.0f;
  bool clocked = false;
  // ASSERT_TRUE needs a void function and leaves only this helper when it fails. The calling test
  // then carries on with whatever is in its outputs.
  void run(NodeStorageRow& row, std::span<const double> inputs, std::span<double> outputs) {
    ASSERT_TRUE(render_frame(row, inputs, false, context, rate, clocked, outputs, in32, out32, nullptr, false));
  }
};

NodeStorageRow utility_row(std::uint32_t kind_word, std::vector<float> c32, std::vector<double> c64 = {}) {
  // The node must be built before the return statement, because that statement moves c32 into the
  // row and leaves nothing dependable to read from it.
  UtilityNode node = UtilityNode::make(kind_word, c32);
  return {std::move(c32), std::move(c64), NodeRuntime::of<NodeVariant::Utility>(node), false};
}

// One utility frame in each precision form: binary32, binary64 signals with
// binary32 controls, binary64 with binary64 controls.
std::array<std::array<double, 2>, 3> utility_forms(std::uint32_t kind, const std::vector<float>& c,
                                                    std::vector<double> in) {
  std::array<std::array<double, 2>, 3> result{};
  // Widening the binary32 controls gives forms 1 and 2 identical numbers, so a difference between
  // them comes from the arithmetic and not from the settings.
  const std::vector<double> c64(c.begin(), c.end());
  for (int form = 0; form < 3; ++form) {
    Frame f;
    double out[2] = {kNaN, kNaN};
    if (form == 0) {
      UtilityNode node = UtilityNode::make(kind, c);
      // Form 0 bypasses the dispatcher and calls the node directly, so the inputs have to be
      // narrowed here first.
      std::vector<float> in32(in.begin(), in.end());
      float o[2] = {0, 0};
      node.render(in32, c, FrameContext32{}, o);
      out[0] = o[0], out[1] = o[1];
    } else {
      // The empty binary64 list is what selects the mixed form: form 1 renders binary64 signals
      // with the row's binary32 controls, while form 2 supplies both lists.
      NodeStorageRow row = utility_row(kind, c, form == 2 ? c64 : std::vector<double>{});
      // The outputs are zeroed before the frame because most kinds in the table have one output.
      // The untouched second slot then matches the table's out1 of 0.
      out[0] = out[1] = 0;
      f.run(row, in, out);
    }
    result[form] = {out[0], out[1]};
  }
  return result;
}

TEST(ModularUtilityNode, KindsInEveryPrecisionTable) {
  struct Case {
    const char* name;
    std::uint32_t kind;
    std::vector<float> controls;
    std::vector<double> inputs;
    double out0, out1;
    bool exact32;  // the binary32 form gives the same value
  };
  // Curve 8 at amount 0.5 should give expm1(8 × 0.5) / expm1(8), about 53.6 / 2980 = 0.018. The
  // bias case reaches the same point with 0.25 of bias plus 0.25 of input, then doubles it with
  // its gain of 2.
  const double vca_half = std::expm1(4.0) / std::expm1(8.0);
  // The low byte of the kind word picks the node and the bits above it pick the operation, so kind
  // 18 with 5 << 8 is absolute. For these operations the controls are gain and offset: add gives 2
  // × (1 + 2) + 1 = 7. Clamp uses the magnitude of its second input, so -2 limits to the range -2
  // to 2. A vca amount of 2 is limited to 1, giving 3 × 0.5 = 1.5.
  const Case cases[] = {
      {"mixer order", 16, {1, 2, 0.5f, -1}, {1, 2, 4, 8}, ((1.0 + 4.0) + 2.0) - 8.0, 0, true},
      {"vca curve 8 half", 17, {1, 0, 8}, {1, 0.5}, vca_half, 0, false},
      {"vca curve 8 bias", 17, {2, 0.25f, 8}, {1, 0.25}, 2 * vca_half, 0, false},
      {"vca zero amount", 17, {1, 0, 8}, {1, 0}, 0, 0, true},
      {"vca negative amount", 17, {1, 0, 0}, {1, -0.5}, 0, 0, true},
      {"vca amount 2", 17, {3, 0, 8}, {0.5, 2}, 1.5, 0, true},
      {"vca linear", 17, {1, 0, 0}, {0.5, 0.5}, 0.25, 0, true},
      {"add", 18 | (0 << 8), {2, 1}, {1, 2}, 7, 0, true},
      {"subtract", 18 | (1 << 8), {1, 0}, {1, 3}, -2, 0, true},
      {"multiply", 18 | (2 << 8), {1, 0.5f}, {3, 3}, 9.5, 0, true},
      {"minimum", 18 | (3 << 8), {1, 0}, {2, -1}, -1, 0, true},
      {"maximum", 18 | (4 << 8), {1, 0}, {2, -1}, 2, 0, true},
      {"absolute", 18 | (5 << 8), {-1, 0}, {-3}, -3, 0, true},
      {"clamp above", 18 | (6 << 8), {1, 0}, {5, -2}, 2, 0, true},
      {"clamp below", 18 | (6 << 8), {1, 0}, {-5, -2}, -2, 0, true},
      {"constant", 31, {0.375f}, {}, 0.375, 0, true},
      {"output balance 1", 32, {2, 1}, {1, 0.5}, 0, 2 * 0.5 * std::sqrt(2.0), false},
      {"output centre", 32, {1, 0}, {0.25, -0.5}, 0.25, -0.5, true},
  };
  for (const Case& c : cases) {
    const auto forms = utility_forms(c.kind, c.controls, c.inputs);
    // Forms 1 and 2 both carry binary64 signals, so both must match the binary64 expectation to
    // within the few units in the last place that EXPECT_DOUBLE_EQ allows.
    for (int form = 1; form < 3; ++form) {
      EXPECT_DOUBLE_EQ(forms[form][0], c.out0) << c.name << " form " << form;
      EXPECT_DOUBLE_EQ(forms[form][1], c.out1) << c.name << " form " << form;
    }
    // Cases with simple binary fractions must match exactly in binary32. Those going through expm1
    // or a square root are compared after rounding the expected value to float.
    if (c.exact32) EXPECT_EQ(forms[0][0], c.out0) << c.name;
    else EXPECT_FLOAT_EQ(static_cast<float>(forms[0][0]), static_cast<float>(c.out0)) << c.name;
  }
  // The binary32 vca gain is the binary64 quotient rounded once.
  float o[1];
  // Exact equality is stricter than the tolerance used in the table. A gain worked out in binary32
  // throughout could miss this value in its last bit.
  UtilityNode vca = UtilityNode::make(17, std::vector<float>{1, 0, 8});
  const float in[2] = {1, 0.5f};
  vca.render(in, std::vector<float>{1, 0, 8}, FrameContext32{}, o);
  EXPECT_EQ(o[0], static_cast<float>(vca_half));
}

TEST(ModularUtilityNode, MinimumOfNaNAndVcaCurveFallback) {
  // The node is made without controls and receives them at render time. A NaN operand loses to the
  // number, so the minimum of NaN and 4 is 4; a plain comparison could let the NaN through,
  // depending on operand order.
  UtilityNode min = UtilityNode::make(18 | (3 << 8), {});
  const float c[2] = {1, 0};
  const float in[2] = {kNaNf, 4};
  float o[1];
  min.render(in, c, FrameContext32{}, o);
  EXPECT_EQ(o[0], 4.0f);
  // A curve of 3 then a NaN curve control: the response is linear again.
  UtilityNode vca = UtilityNode::make(17, std::vector<float>{1, 0, 3});
  // The node caches the curve together with its expm1, which is the divisor of the response. The
  // two must change together, or the gain would be scaled by the divisor of another curve.
  EXPECT_EQ(vca.vca_curve, 3.0f);
  EXPECT_EQ(vca.vca_curve_expm1, std::expm1(3.0));
  const float nan_curve[3] = {1, 0, kNaNf};
  const float half[2] = {1, 0.5f};
  // Rendering compares the control with the cached curve and refreshes the pair when it differs.
  // The NaN is stored as 0, so later frames see a valid linear setting and amount 0.5 gives 0.5.
  vca.render(half, nan_curve, FrameContext32{}, o);
  EXPECT_EQ(vca.vca_curve, 0.0f);
  EXPECT_EQ(vca.vca_curve_expm1, 0.0);
  EXPECT_EQ(o[0], 0.5f);
  // A binary64 curve beyond the binary32 range counts as non-finite.
  UtilityNode wide = UtilityNode::make(17, std::vector<float>{1, 0, 3});
  const double c64[3] = {1, 0, 1e300};
  const double in64[2] = {1, 0.5};
  double o64[1];
  // The cached curve is a float, and 1e300 is far above the largest float, about 3.4e38. It is
  // therefore treated like the NaN above: the curve becomes 0 and the output is the plain product
  // 1 × 0.5.
  wide.render_binary64(in64, c64, FrameContext{}, o64);
  EXPECT_EQ(wide.vca_curve, 0.0f);
  EXPECT_EQ(o64[0], 0.5);
}

TEST(ModularUtilityNode, PerformanceOutputsTheContextFigures) {
  Frame f;
  // Multiples of 0.1 have no exact binary form, so the exact comparison below fails if a figure
  // passes through binary32 on its way to the binary64 outputs.
  for (int i = 0; i < 8; ++i) f.context.figures[i] = 0.1 * (i + 1);
  NodeStorageRow row = utility_row(0, {});
  double out[8];
  f.run(row, std::span<const double>{}, out);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0.1 * (i + 1));
  UtilityNode node = UtilityNode::make(0, {});
  // The binary32 path takes its figures from its own context type. Setting a single slot shows
  // that figure 3 arrives at output 3 and not at a neighbour.
  FrameContext32 c32{};
  c32.figures[3] = 0.7f;
  float o32[8];
  node.render({}, {}, c32, o32);
  EXPECT_EQ(o32[3], 0.7f);
}

TEST(ModularUtilityNodeDeathTest, UnknownKindAndShortPorts) {
  // Kind 19 is refused when the node is made, so an unknown kind never reaches rendering.
  EXPECT_DEATH(UtilityNode::make(19, {}), "construction bound an ordinary utility node");
  UtilityNode mixer = UtilityNode::make(16, {});
  const float c[4] = {1, 1, 1, 1};
  // The mixer reads four inputs. With three supplied, the fourth read must stop the process
  // instead of running past the end of the span.
  const float in[3] = {0, 0, 0};
  float o[1];
  EXPECT_DEATH(mixer.render(in, c, FrameContext32{}, o), "utility node port index");
}

TEST(ModularSampleHold, CapturesOnceWhileTheGateStaysHigh) {
  NodeStorageRow row{{}, {}, NodeRuntime::of<NodeVariant::SampleHold>(), false};
  const bool connected[2] = {true, true};
  // Kind 22 of the wide family is the binary64 counterpart of the sample-and-hold. Driving both
  // from the same steps checks that they share one capture law.
  NodeStorageRow wide{{}, {}, NodeRuntime::of<NodeVariant::WideValue>(WideValueNode::make(22, {}, connected)), false};
  struct Step {
    double value, gate, held;
  };
  // A gate of 0.5 or more counts as high, and only the change from low to high captures. Value 2
  // is taken at 0.5 and kept through value 3; 0.49 re-arms the gate, so 0.7 captures 5, and the
  // next 0.7 is still the same high gate. The steps depend on each other and must run in this
  // order.
  const Step steps[] = {{1, 0, 0}, {2, 0.5, 2}, {3, 1, 2}, {4, 0.49, 2}, {5, 0.7, 5}, {6, 0.7, 5}};
  Frame f;
  for (const Step& s : steps) {
    const double in[2] = {s.value, s.gate};
    double out[1], out64[1];
    f.run(row, in, out);
    f.run(wide, in, out64);
    EXPECT_EQ(out[0], s.held) << s.value;
    EXPECT_EQ(out64[0], s.held) << s.value;
  }
}

// Switch controls: channels, start, direction, threshold, width, reset on
// note, gain, offset, then one gain per channel.
std::vector<float> switch_controls(float channels, float direction) {
  // Eight shared values come first, then a gain of 1 for each channel, so three channels give 11
  // controls. Width 0 makes the clock rise and release at the same threshold of 0.5.
  std::vector<float> c = {channels, 0, direction, 0.5f, 0, 1, 1, 0};
  for (int i = 0; i < static_cast<int>(channels); ++i) c.push_back(1);
  return c;
}

TEST(ModularSequentialSwitch, DirectionsSelectAndReset) {
  // Inputs are clock, reset, run and select, then one per channel, which makes seven for three
  // channels. Select is marked unconnected so that the clock edges decide the channel.
  const bool connected[7] = {true, true, true, false, true, true, true};
  struct Case {
    float channels, direction;
    std::vector<int> indices;
    std::vector<int> wrapped;
  };
  // Indices are listed after each rising edge, starting from channel 0. Forward over three
  // channels goes 1, 2, 0 and flags the return to 0 as a wrap; backward wraps on its first edge,
  // from 0 to 2. Direction 2 turns round at the ends, 1, 2, 1, 0, 1, and never reports a wrap. A
  // single channel stays at 0.
  const Case cases[] = {{3, 0, {1, 2, 0, 1}, {0, 0, 1, 0}},
                        {3, 1, {2, 1, 0, 2}, {1, 0, 0, 1}},
                        {3, 2, {1, 2, 1, 0, 1}, {0, 0, 0, 0, 0}},
                        {1, 2, {0, 0}, {0, 0}},
                        {3, 7, {1, 2, 0}, {0, 0, 1}}};  // an unknown direction is forward
  for (const Case& c : cases) {
    const std::vector<float> ctl = switch_controls(c.channels, c.direction);
    SequentialSwitchNode node = SequentialSwitchNode::make(ctl, connected);
    const std::vector<double> c64(ctl.begin(), ctl.end());
    WideValueNode wide = WideValueNode::make(28, c64, connected);
    for (std::size_t k = 0; k < c.indices.size(); ++k) {
      // A low frame before each high one gives exactly one rising edge per expected index. Without
      // it the clock would stay high and the switch would advance once.
      for (const float clock : {0.0f, 1.0f}) {
        const float in[7] = {clock, 0, 1, 0, 0.25f, 0.5f, 0.75f};
        const double in64[7] = {clock, 0, 1, 0, 0.25, 0.5, 0.75};
        float out[7] = {};
        double out64[7] = {};
        node.render(in, ctl, out);
        wide.render(in64, c64, out64);
        if (clock == 1.0f) {
          const int i = c.indices[k];
          EXPECT_EQ(out[1], i) << c.direction << " step " << k;
          EXPECT_EQ(out[3], c.wrapped[k]) << c.direction << " step " << k;
          // The channel inputs are 0.25, 0.5 and 0.75, so the selected value also proves which
          // channel was read: index 2 must give 0.75.
          EXPECT_EQ(out[0], 0.25f * (i + 1));
          EXPECT_EQ(out[4 + i], 1.0f);
          for (int j = 0; j < 3; ++j) {
            if (j != i) {
              EXPECT_EQ(out[4 + j], 0.0f);
            }
          }
          // All the values involved are small integers or quarters, which both precisions hold
          // exactly, so the two nodes can be compared without a tolerance.
          for (int p = 0; p < 7; ++p) EXPECT_EQ(out64[p], static_cast<double>(out[p])) << p;
        }
      }
    }
  }
  // Select: rounded half away from zero, limited to the last channel.
  const bool all[8] = {true, true, true, true, true, true, true, true};
  // With four channels there are eight inputs, and select is connected this time. The clock stays
  // low throughout, so any change of channel must come from select.
  const std::vector<float> ctl = switch_controls(4, 0);
  SequentialSwitchNode node = SequentialSwitchNode::make(ctl, all);
  // 1.5 rounds up to 2, 9.7 is cut to the last index 3, and negative or NaN values both end at
  // channel 0. The same node is reused, so each value must also replace the previous selection.
  for (const auto& [select, index] : {std::pair{1.5f, 2}, {9.7f, 3}, {-3.0f, 0}, {kNaNf, 0}}) {
    const float in[8] = {0, 0, 1, select, 0, 0, 0, 0};
    float out[8] = {};
    node.render(in, ctl, out);
    EXPECT_EQ(out[1], index) << select;
  }
  // A reset edge and a clock edge in the same frame: only the reset acts.
  SequentialSwitchNode r = SequentialSwitchNode::make(switch_controls(3, 0), connected);
  const std::vector<float> c3 = switch_controls(3, 0);
  float out[7] = {};
  const float tick[7] = {1, 0, 1, 0, 0, 0, 0};
  const float low[7] = {0, 0, 1, 0, 0, 0, 0};
  const float both[7] = {1, 1, 1, 0, 0, 0, 0};
  r.render(tick, c3, out);
  r.render(low, c3, out);
  r.render(tick, c3, out);
  EXPECT_EQ(out[1], 2.0f);
  // The clock has to fall here, otherwise the next frame would hold a reset edge but no clock edge
  // and would not test which one wins.
  r.render(low, c3, out);
  r.render(both, c3, out);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 1.0f);  // changed
  // The index alone cannot settle the order, since a clock step from 2 would also land on 0. That
  // step would report a wrap, so a wrap output of 0 shows that the reset did the work.
  EXPECT_EQ(out[3], 0.0f);
}

TEST(ModularSequentialSwitch, HysteresisAndStop) {
  const bool connected[5] = {true, false, true, false, true};
  std::vector<float> ctl = switch_controls(2, 0);
  ctl[4] = 0.4f;  // edges at 0.7, release below 0.3
  SequentialSwitchNode node = SequentialSwitchNode::make(ctl, connected);
  int edges = 0;
  // Only 0.7 after the start and 0.7 after 0.29 count as edges. 0.69 is just too low, while 0.5
  // and 0.31 stay above the release level, so 0.75 finds the clock still high.
  for (const float clock : {0.69f, 0.7f, 0.5f, 0.31f, 0.75f, 0.29f, 0.7f}) {
    const float in[6] = {clock, 0, 1, 0, 0, 0};
    float out[6] = {};
    node.render(in, ctl, out);
    // With two channels each accepted edge moves to the other one, so the changed output marks
    // every edge exactly once.
    edges += out[2] == 1.0f;
  }
  EXPECT_EQ(edges, 2);
  // Run low: no output, no gate.
  const float stopped[6] = {0, 0, 0, 0, 1, 1};
  float out[6] = {};
  // Both channel inputs are 1 here, so a value leaking through while run is low would show up as a
  // nonzero output.
  node.render(stopped, ctl, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[4] + out[5], 0.0f);
}

// Bank controls: reset on note, then per channel mode, threshold, width,
// gain, offset, reset value.
std::vector<float> bank_controls(std::initializer_list<float> modes, float reset_value = 0.0f) {
  // One shared control is followed by six per channel. Gain 2 and offset 1 keep the mapped output
  // distinct from the held one: a held -7 maps to -13.
  std::vector<float> c = {1};
  for (const float m : modes) c.insert(c.end(), {m, 0.5f, 0, 2, 1, reset_value});
  return c;
}

TEST(ModularSampleHoldBank, CaptureModesInBothPrecisions) {
  struct Case {
    float mode;
    std::vector<double> clock, value;
    std::vector<double> held;      // per frame
    std::vector<int> tracking;     // per frame
  };
  // Modes 0 to 4 capture on rising, on falling, on both edges, follow while high and follow while
  // low. With clock 0, 1, 1, 0, 1 and values 1 to 5, mode 1 first captures at frame 3 and holds 4.
  // The -7 is the reset value loaded by the first frame; mode 4 replaces it at once with 1,
  // because the clock is already low.
  const Case cases[] = {
      {0, {0, 1, 1, 0, 1}, {1, 2, 3, 4, 5}, {-7, 2, 2, 2, 5}, {0, 0, 0, 0, 0}},
      {1, {0, 1, 1, 0, 1}, {1, 2, 3, 4, 5}, {-7, -7, -7, 4, 4}, {0, 0, 0, 0, 0}},
      {2, {0, 1, 1, 0, 1}, {1, 2, 3, 4, 5}, {-7, 2, 2, 4, 5}, {0, 0, 0, 0, 0}},
      {3, {0, 1, 1, 0, 1}, {1, 2, 3, 4, 5}, {-7, 2, 3, 3, 5}, {0, 1, 1, 0, 1}},
      {4, {0, 1, 1, 0, 1}, {1, 2, 3, 4, 5}, {1, 1, 1, 4, 4}, {1, 0, 0, 1, 0}},
      {9, {0, 1, 1, 0, 1}, {1, 2, 3, 4, 5}, {-7, 2, 2, 2, 5}, {0, 0, 0, 0, 0}},  // above 4 is rising
      {0, {0, 1, 0, 1, 0}, {1, kNaN, 3, 4, 5}, {-7, -7, -7, 4, 4}, {0, 0, 0, 0, 0}},  // NaN not captured
      {3, {0, kNaN, 1, 1, 0}, {1, 2, 3, 4, 5}, {-7, -7, 3, 4, 4}, {0, 0, 1, 1, 0}},  // no clock, no tracking
  };
  // Three shared inputs, clock, reset and enable, precede a value, own clock and own reset for
  // each channel. The last two are unconnected here, so the channel follows the shared clock.
  const bool connected[6] = {true, false, true, true, false, false};
  for (const Case& c : cases) {
    const std::vector<float> ctl = bank_controls({c.mode}, -7);
    const std::vector<double> ctl64(ctl.begin(), ctl.end());
    SampleHoldBankNode node = SampleHoldBankNode::make(1, connected);
    // The bits above the low byte of the kind word carry the channel count, which has to agree
    // with the number of per-channel control groups.
    WideValueNode wide = WideValueNode::make(23 | (1 << 8), ctl64, connected);
    for (std::size_t k = 0; k < c.clock.size(); ++k) {
      const float in[6] = {static_cast<float>(c.clock[k]), 0, 1, static_cast<float>(c.value[k]), 0, 0};
      const double in64[6] = {c.clock[k], 0, 1, c.value[k], 0, 0};
      float out[6] = {};
      double out64[6] = {};
      node.render(in, ctl, out);
      wide.render(in64, ctl64, out64);
      EXPECT_EQ(out[2], c.held[k]) << "mode " << c.mode << " frame " << k;
      EXPECT_EQ(out[3], 2 * c.held[k] + 1) << "mapped";
      EXPECT_EQ(out[5], c.tracking[k]) << "mode " << c.mode << " frame " << k;
      // With a single channel the bank's shared tracking output must equal that channel's own.
      // Outputs start with two shared values, then four per channel.
      EXPECT_EQ(out[1], c.tracking[k]);
      for (int p = 0; p < 6; ++p) EXPECT_EQ(out64[p], static_cast<double>(out[p])) << p;
    }
  }
}

TEST(ModularSampleHoldBank, EnableResetsAndOwnInputs) {
  // Two channels; channel 1 has its own clock and reset.
  const bool connected[9] = {true, true, true, true, false, false, true, true, true};
  const std::vector<float> ctl = bank_controls({0, 0}, 5);
  SampleHoldBankNode node = SampleHoldBankNode::make(2, connected);
  // Builds the nine inputs of two channels and returns the ten outputs, two shared plus four per
  // channel. The node keeps its state between calls, so each expectation depends on the calls
  // before it. Channel 0 has no clock or reset of its own and uses the shared ones.
  auto frame = [&](float common, float bank_reset, float enable, float v0, float clock1, float reset1, float v1) {
    const float in[9] = {common, bank_reset, enable, v0, 0, 0, v1, clock1, reset1};
    std::array<float, 10> out{};
    node.render(in, ctl, out);
    return out;
  };
  auto out = frame(0, 0, 1, 1, 0, 0, 1);
  EXPECT_EQ(out[2], 5.0f);  // first frame loads the reset values
  EXPECT_EQ(out[6], 5.0f);
  out = frame(1, 0, 1, 2, 0, 0, 3);  // common clock rises; channel 1 ignores it
  EXPECT_EQ(out[2], 2.0f);
  EXPECT_EQ(out[6], 5.0f);
  EXPECT_EQ(out[0], 1.0f);
  out = frame(1, 0, 1, 2, 1, 0, 3);  // own clock rises
  EXPECT_EQ(out[6], 3.0f);
  // Both clocks go low first, so the next frame holds genuine rising edges and the low enable is
  // the only thing that can prevent a capture.
  out = frame(0, 0, 0, 9, 0, 0, 9);
  out = frame(1, 0, 0, 9, 1, 0, 9);  // enable low: no capture
  EXPECT_EQ(out[2], 2.0f);
  EXPECT_EQ(out[0], 0.0f);
  out = frame(0, 0, 0, 9, 0, 1, 9);  // own reset loads while disabled
  EXPECT_EQ(out[6], 5.0f);
  EXPECT_EQ(out[2], 2.0f);
  out = frame(1, 1, 1, 8, 1, 1, 8);  // bank reset edge forbids capture
  EXPECT_EQ(out[2], 5.0f);
  EXPECT_EQ(out[0], 0.0f);
  // Clearing makes the next frame load the reset values again.
  frame(0, 0, 1, 4, 0, 0, 4);
  frame(1, 0, 1, 4, 0, 0, 4);
  // The shared clock was high before the clear and stays high after it. Without the clear there
  // would be no edge and channel 0 would keep its 4.
  node.reset();
  out = frame(1, 0, 1, 6, 0, 0, 6);
  EXPECT_EQ(out[6], 5.0f);  // reloaded
  EXPECT_EQ(out[2], 6.0f);  // the clear forgot the high clock: this is a new rising edge
}

TEST(ModularSlew, LinearExponentialResetJumpHold) {
  // Controls: rise, fall, reset value, reset on note, gain, offset.
  const float ctl[6] = {24, 36, -0.5f, 0, 2, 0.25f};
  // A linear rise of 24 per second at 48000 frames per second moves 24 / 48000 = 0.0005 a frame.
  // The value starts at 0; the reset value of -0.5 applies only when a reset arrives.
  GlideState node = SlewNode::make(GlideKind::Linear, {24, 36, -0.5f}, 48000.0f);
  float out[5];
  for (int i = 1; i <= 4; ++i) {
    const float in[6] = {1, 0, 0, 0, 0, 0};
    slew_frame::render(node, in, ctl, out);
    // The state is binary64 and builds up by repeated addition, so a few units of rounding are
    // allowed here. The output is mapped by gain 2 and offset 0.25 and then compared as a float.
    EXPECT_DOUBLE_EQ(node.value, 0.0005 * i) << i;
    EXPECT_EQ(out[2], 1.0f);
    EXPECT_FLOAT_EQ(out[0], 2 * static_cast<float>(0.0005 * i) + 0.25f);
  }
  // About 2000 frames reach 1 exactly, then it stops.
  for (int i = 4; i < 2004; ++i) {
    const float in[6] = {1, 0, 0, 0, 0, 0};
    slew_frame::render(node, in, ctl, out);
  }
  // Exact equality is possible because the last step lands on the target. Adding a full step every
  // time would leave a rounding error or swing around 1.
  EXPECT_EQ(node.value, 1.0);
  const float steady[6] = {1, 0, 0, 0, 0, 0};
  slew_frame::render(node, steady, ctl, out);
  EXPECT_EQ(out[4], 0.0f);
  // Reset rising: jump to the reset value, reported as falling.
  const float reset[6] = {1, 1, 0, 0, 0, 0};
  // The value drops from 1 to -0.5 in this one frame, ignoring the fall rate, which is why the
  // falling and moving outputs are both set.
  slew_frame::render(node, reset, ctl, out);
  EXPECT_EQ(out[1], -0.5f);
  EXPECT_EQ(out[3], 1.0f);
  EXPECT_EQ(out[4], 1.0f);
  // Still high: follows again (falling rate 36/48000 toward -1).
  const float follow[6] = {-1, 1, 0, 0, 0, 0};
  slew_frame::render(node, follow, ctl, out);
  // The reset works on its edge only. With the input still high, one frame of falling takes 36 /
  // 48000 = 0.00075 off, giving -0.50075.
  EXPECT_EQ(node.value, -0.5 - 36.0 / 48000.0);
  // Hold keeps, jump lands.
  const float hold[6] = {5, 0, 0, 1, 0, 0};
  slew_frame::render(node, hold, ctl, out);
  EXPECT_EQ(out[4], 0.0f);
  const float jump[6] = {5, 0, 1, 0, 0, 0};
  slew_frame::render(node, jump, ctl, out);
  EXPECT_EQ(out[1], 5.0f);
  // Rise modulation adds to the control: 24 + 24 = 48 per second.
  GlideState fast = SlewNode::make(GlideKind::Linear, {24, 36, 0}, 48000.0f);
  const float mod[6] = {1, 0, 0, 0, 24, 0};
  slew_frame::render(fast, mod, ctl, out);
  EXPECT_EQ(fast.value, 48.0 / 48000.0);
  // Exponential: 1 − e^(−1000/(ms × rate)) of the way each frame.
  const float ectl[6] = {10, 10, 0, 0, 1, 0};
  GlideState e = SlewNode::make(GlideKind::Exponential, {10, 10, 0}, 48000.0f);
  slew_frame::render(e, steady, ectl, out);
  // From 0 toward 1 with 10 ms at 48000 frames per second, one frame covers 1 − e^(−1/480), about
  // 0.00208. Using expm1 keeps precision that subtracting from 1 would lose at such a small step.
  EXPECT_EQ(e.value, -std::expm1(-1000.0 / (10.0 * 48000.0)));
  // Non-finite settings take the law's defaults.
  GlideState d = SlewNode::make(GlideKind::Exponential, {kNaNf, kNaNf, kNaNf}, kNaNf);
  EXPECT_EQ(d.rise, 120.0f);
  EXPECT_EQ(d.fall, 250.0f);
  EXPECT_EQ(d.rate, 48000.0);
}

TEST(ModularStepClock, InternalAndExternalClocks) {
  // 4 steps per second at 48 kHz: 12000 frames a step, gate for 6000.
  std::vector<float> ctl = {4, 8, 0.5f, 0, 1, 2, 3, 4, 5, 6, 7};
  StepSequencerNode node;
  // The inputs are clock and run. With the external flag false below, the clock input stays at 0
  // and steps come from the rate control.
  const float run[2] = {0, 1};
  int gate_frames = 0;
  std::vector<int> changes;
  float last_pitch = 0.0f;
  for (int i = 0; i < 36000; ++i) {
    float pitch, gate;
    node.render(run, ctl, false, 48000.0f, pitch, gate);
    if (i < 12000) gate_frames += gate == 1.0f;
    // The remembered pitch starts at 0, the same as the offset of step 0, so frame 0 adds no
    // entry. The loop ends just before the change due at frame 36000.
    if (pitch != last_pitch) changes.push_back(i);
    last_pitch = pitch;
  }
  EXPECT_EQ(gate_frames, 6000);
  EXPECT_EQ(changes, (std::vector<int>{12000, 24000}));
  // External: the first edge keeps step 0, later edges advance.
  StepSequencerNode ext;
  std::vector<float> pitches;
  for (const float clock : {1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f}) {
    const float in[2] = {clock, 1};
    float pitch, gate;
    ext.render(in, ctl, true, 48000.0f, pitch, gate);
    // Under an external clock the gate follows the clock input, so the internal gate length of 0.5
    // plays no part.
    EXPECT_EQ(gate, clock);
    pitches.push_back(pitch);
  }
  EXPECT_EQ(pitches, (std::vector<float>{0, 0, 1, 1, 1, 2}));
  // Stopped: the current step's offset, gate 0, nothing moves.
  const float stop[2] = {1, 0};
  float pitch, gate;
  ext.render(stop, ctl, true, 48000.0f, pitch, gate);
  EXPECT_EQ(pitch, 2.0f);
  EXPECT_EQ(gate, 0.0f);
  // Three steps wrap back to 0.
  ctl[1] = 3;
  // The previous clock value was high, so a low frame is needed before the next edge. The node
  // stands on step 2, the last of three, and that edge takes it to 0.
  for (const float clock : {0.0f, 1.0f}) {
    const float in[2] = {clock, 1};
    ext.render(in, ctl, true, 48000.0f, pitch, gate);
  }
  EXPECT_EQ(pitch, 0.0f);
}

TEST(ModularValueNodes, DispatchedFramesDoNotAllocate) {
  const bool connected[16] = {true, true, true, true, true, true, true, true,
                              true, true, true, true, true, true, true, true};
  const std::vector<float> sw = switch_controls(4, 2);
  const std::vector<float> bank = bank_controls({0, 3});
  const std::vector<float> slew = {24, 36, 0, 0, 1, 0};
  std::vector<NodeStorageRow> rows;
  rows.push_back(utility_row(17, {1, 0, 4}));
  rows.push_back(utility_row(32, {1, 0.5f}, {1, 0.5}));
  rows.push_back({{}, {}, NodeRuntime::of<NodeVariant::SampleHold>(), false});
  rows.push_back({bank, {}, NodeRuntime::of<NodeVariant::SampleHoldBank>(SampleHoldBankNode::make(2, connected)), false});
  rows.push_back({slew, {}, NodeRuntime::of<NodeVariant::Slew>(SlewNode::make(GlideKind::Linear, {24, 36, 0}, 48000.0f)), false});
  rows.push_back({slew, {24, 36, 0, 0, 1, 0}, NodeRuntime::of<NodeVariant::Slew>(SlewNode::make(GlideKind::Linear, {24, 36, 0}, 48000.0f)), false});
  rows.push_back({{4, 8, 0.5f, 0, 1, 2, 3, 4, 5, 6, 7}, {}, NodeRuntime::of<NodeVariant::StepSequencer>(), false});
  rows.push_back({sw, {}, NodeRuntime::of<NodeVariant::SequentialSwitch>(SequentialSwitchNode::make(sw, connected)), false});
  // Rows 8 and 9 are fetched by position near the end of this test, so this order must be kept. A
  // different node type at either position would make std::get throw.
  rows.push_back({sw, {}, NodeRuntime::of<NodeVariant::WideValue>(WideValueNode::make_c32(28, sw, connected)), false});
  rows.push_back({bank, {}, NodeRuntime::of<NodeVariant::WideValue>(WideValueNode::make_c32(23 | (2 << 8), bank, connected)), false});
  rows.push_back({{}, {}, NodeRuntime::of<NodeVariant::WideValue>(WideValueNode::make_c32(30, {}, connected)), false});
  Frame f;
  double out[10];
  // The counter starts after all rows and buffers exist, so allocations made while building them
  // do not count against the frames.
  testing::AudioPathCounter counter;
  for (int i = 0; i < 256; ++i) {
    const double x = (i % 7) / 7.0;
    // x runs through 0, 1/7 up to 6/7 and starts over, so gates and clocks keep crossing 0.5 and
    // the capture and step branches run, not just the idle path.
    const double in[10] = {x, 1 - x, 1, x, 0.5, x, 0.25, 1 - x, x, 0};
    for (NodeStorageRow& row : rows) f.run(row, in, out);
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  // Voice and note resets of the wide family.
  auto& wide_switch = std::get<static_cast<std::size_t>(NodeVariant::WideValue)>(rows[8].node.state);
  // Resetting on a note puts the switch back on its start channel, which these controls set to 0,
  // whatever step the 256 frames reached.
  wide_switch.reset_on_note(sw);
  EXPECT_EQ(std::get<2>(wide_switch.state()).index, 0);
  auto& wide_bank = std::get<static_cast<std::size_t>(NodeVariant::WideValue)>(rows[9].node.state);
  EXPECT_TRUE(std::get<1>(wide_bank.state())->initialised);
  // Clearing the flag is enough for a reset, since a bank that is not initialised loads its reset
  // values on the next frame.
  wide_bank.reset_c32(bank);
  EXPECT_FALSE(std::get<1>(wide_bank.state())->initialised);
}

TEST(ModularValueNodesDeathTest, WideFamilyKinds) {
  // Kind 29 does not belong to the wide family and has to be refused at construction.
  EXPECT_DEATH(WideValueNode::make(29, {}, {}), "compiled wide value family");
  const bool three[3] = {true, true, true};
  // Even the shared ports need four connection entries, and four control values stop short of the
  // eight shared ones. Both short lists must end the process, not be filled up with defaults.
  EXPECT_DEATH(SequentialSwitchNode::make(switch_controls(2, 0), three), "sequential switch port index");
  const float four[4] = {2, 0, 0, 0.5f};
  EXPECT_DEATH(SwitchControls::from_values(four), "sequential switch control index");
}

}  // namespace
}  // namespace corvina::synth
