// A node's binary64 span form against the ordinary frame dispatch, step for
// step: the binary64, wide-signal and adapted binary32 entries, with binary32
// and binary64 controls, steady or moving every step, special values among
// the inputs, controls and figures (NaN, infinities, values beyond ±1e6 and
// beyond the binary32 range, −0, subnormals), spans of uneven lengths so
// that state crosses their ends, outputs at a stride with the slots between
// them left alone, and the adapter scratch left as the last step leaves it.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/node_runtime.hpp"

namespace corvina::synth {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Inputs are laid out port by port, each port taking a full column of this length however few
// steps a span has, so port p at step t sits at p * kColumn + t.
constexpr std::size_t kColumn = WideNodeSpan::kSteps;
constexpr std::size_t kStride = 11;      // the output slice's length
constexpr double kUntouched = 12345.0;  // the slots between a step's outputs

// A case describes one node and what drives it. `make` builds a fresh runtime on each call, so the
// two rows under comparison start alike without sharing a node. `input` is a pure function of port
// and absolute step, which lets both renderings see the same values.
struct Case {
  std::string name;
  std::function<NodeRuntime()> make;
  std::size_t inputs;
  std::size_t outputs;
  std::vector<double> controls;
  std::function<double(std::size_t p, std::size_t t)> input;
};

// The selector runs through all 31 residues as t advances, because 7 and 31 share no factor, so a
// port meets each special once in any 31 steps. The port term staggers them: NaN reaches port 1 at
// step 0 (3 % 31 = 3) but port 0 only at step 27 (189 % 31 = 3).
double with_specials(double x, std::size_t p, std::size_t t) {
  switch ((t * 7 + p * 3) % 31) {
    case 3: return kNaN;
    case 8: return kInf;
    case 13: return -kInf;
    case 17: return 3e6;
    case 19: return 1e300;
    case 21: return -0.0;
    case 25: return 1e-310;
    default: return x;
  }
}

// Moving controls are scaled by 1.00 to 1.04 in a five-step cycle, offset per control, so a
// control whose base is 0 stays 0 apart from its NaN steps. Control 0 turns NaN at step 17 (85 %
// 37 = 11) and every 37 steps after that.
std::vector<double> controls_of(const Case& c, std::size_t t, bool moving) {
  std::vector<double> v = c.controls;
  if (!moving) return v;
  for (std::size_t k = 0; k < v.size(); ++k) {
    v[k] = v[k] * (1.0 + 0.01 * static_cast<double>((t + k) % 5));
    if ((t * 5 + k) % 37 == 11) v[k] = kNaN;
  }
  return v;
}

// Figures drift slightly with every step, so reading the context of a neighbouring step would show
// in the result. The special figures recur on periods of 11 and 13: at step 4 figure 3 is NaN, at
// step 6 figure 5 is 1e39, which no finite binary32 can hold.
FrameContext context_of(std::size_t t) {
  FrameContext c{};
  for (std::size_t i = 0; i < 8; ++i) c.figures[i] = 0.5 * static_cast<double>(i) + 0.001 * static_cast<double>(t);
  c.figures[3] = t % 11 == 4 ? kNaN : c.figures[3];
  c.figures[5] = t % 13 == 6 ? 1e39 : (t % 13 == 9 ? -2e6 : c.figures[5]);
  c.note = 48.0 + static_cast<double>(t % 13) + 0.25;
  return c;
}

std::vector<Case> cases() {
  const auto osc = [](Waveform w, OscillatorLaw law) {
    // The returned factory outlives this call, so it captures the waveform and law by value.
    return [w, law] { return NodeRuntime::of<NodeVariant::Oscillator>(OscillatorNode::make(w, law, 48000.0f, 0.1f)); };
  };
  const auto osc_in = [](std::size_t p, std::size_t t) {
    const double ft = static_cast<double>(t);
    // Port 0 rests at 220 for five steps of every nine and then jumps, to 235 at step 5, so spans
    // hold both steady and changing stretches.
    const std::array<double, 4> v = {t % 9 < 5 ? 220.0 : 220.0 + 3.0 * ft, 0.25 * static_cast<double>(t % 3),
                                     t % 17 == 0 ? 2.0 : 0.0, 0.01 * static_cast<double>(t % 4)};
    return v[p];
  };
  const std::vector<double> osc_c = {1.0, 0.0, 5.0, 0.8, 0.4, 0.0, 0.0};
  const auto filter_in = [](std::size_t p, std::size_t t) {
    const double ft = static_cast<double>(t);
    const std::array<double, 3> v = {std::sin(0.3 * ft), t % 6 < 3 ? 0.0 : 0.5 * ft, 0.1 * static_cast<double>(t % 2)};
    return v[p];
  };
  // The gate flips every 23 steps. With the span lengths used below, each flip falls inside a
  // span, not on its first step.
  const auto gate = [](std::size_t, std::size_t t) { return (t / 23) % 2 == 0 ? 1.0 : 0.0; };
  const auto utility = [](std::uint32_t word, std::vector<float> c) {
    return [word, c] { return NodeRuntime::of<NodeVariant::Utility>(UtilityNode::make(word, c)); };
  };
  const auto wave = [](std::size_t p, std::size_t t) {
    return std::sin(0.21 * static_cast<double>(t) + static_cast<double>(p)) * (p == 1 ? 1.5 : 1.0);
  };
  // The list passed to `utility` only builds the node; the case's own controls are written to the
  // row afterwards. That is how the 1e39 curve arrives, its node having been made with a curve of
  // 0.
  std::vector<Case> table = {
      {"legacy saw", osc(Waveform::Saw, OscillatorLaw::Legacy), 4, 1, osc_c, osc_in},
      {"accurate pulse", osc(Waveform::Pulse, OscillatorLaw::Accurate), 4, 1, osc_c, osc_in},
      {"accurate wide tuning saw", osc(Waveform::Saw, OscillatorLaw::AccurateWideTuning), 4, 1, osc_c, osc_in},
      {"binary64 saw",
       [] { return NodeRuntime::of<NodeVariant::Oscillator>(OscillatorNode::make_wide(Waveform::Saw, 48000.0f, 0.1)); },
       4, 2, osc_c, osc_in},
      {"lowpass filter", [] { return NodeRuntime::of<NodeVariant::Filter>(FilterNode::make(FilterMode::Lowpass, 48000.0f)); },
       3, 1, {1200.0, 0.3, 1.0}, filter_in},
      {"envelope",
       [] {
         const std::array<float, 5> c = {0.05f, 0.1f, 0.5f, 0.05f, 0.9f};
         return NodeRuntime::of<NodeVariant::Envelope>(EnvelopeNode::make(c, false, 48000.0f));
       },
       1, 1, {0.05, 0.1, 0.5, 0.05, 0.9}, gate},
      {"performance", utility(0, {}), 0, 8, {}, wave},
      {"mixer", utility(16, {}), 4, 1, {0.5, 0.25, -1.0, 2.0}, wave},
      {"mixer with a second output", utility(16, {}), 4, 2, {0.5, 0.25, -1.0, 2.0}, wave},
      {"linear vca", utility(17, {0.9f, 0.1f, 0.0f}), 2, 1, {0.9, 0.1, 0.0}, wave},
      {"curved vca", utility(17, {0.9f, 0.1f, 3.0f}), 2, 1, {0.9, 0.1, 3.0}, wave},
      {"vca with a curve beyond the binary32 range", utility(17, {1.0f, 0.0f, 0.0f}), 2, 1, {1.0, 0.0, 1e39}, wave},
      {"constant", utility(31, {}), 0, 1, {0.75}, wave},
      {"output", utility(32, {}), 2, 2, {0.8, -0.3}, wave},
  };
  const char* const operations[] = {"add", "subtract", "multiply", "minimum", "maximum", "absolute", "clamp"};
  // The operation number goes in from bit 8 up, so clamp, number 6, gives 18 | 1536 = 1554. The
  // order of the names above has to follow these numbers or the traces mislabel a failure.
  for (std::uint32_t op = 0; op < 7; ++op)
    table.push_back({std::string("math ") + operations[op], utility(18 | (op << 8), {}), 2, 1, {1.5, -0.25}, wave});
  return table;
}

void set_controls(NodeStorageRow& row, const std::vector<double>& values, bool binary64) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    row.controls32[k] = static_cast<float>(values[k]);
    // Without binary64 controls the row is built from an empty wide vector, so there is no element
    // to write here.
    if (binary64) row.controls64[k] = values[k];
  }
}

// Comparing bit patterns lets equal NaNs match, which == on doubles never does, and tells −0 from
// 0.
std::vector<std::uint64_t> bits(const std::vector<double>& x) {
  std::vector<std::uint64_t> out;
  for (const double v : x) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}
std::vector<std::uint32_t> bits(const std::vector<float>& x) {
  std::vector<std::uint32_t> out;
  for (const float v : x) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

TEST(ModularWideNodeSpans, SpansGiveTheBitsOfTheFrameDispatch) {
  // No length may exceed kColumn, which sizes the input columns, the control copies and the
  // outputs. Together they run 194 steps.
  const std::vector<std::size_t> lengths = {1, 7, 64, 13, 64, 2, 40, 3};
  for (const Case& c : cases()) {
    for (const bool binary64 : {false, true}) {
      for (const bool moving : {false, true}) {
        SCOPED_TRACE(c.name + (binary64 ? ", binary64 controls" : ", binary32 controls") +
                     (moving ? ", moving every step" : ", steady"));
        const std::vector<float> narrow(c.controls.size(), 0.0f);
        const std::vector<double> wide = binary64 ? c.controls : std::vector<double>{};
        NodeStorageRow spans{narrow, wide, c.make(), false};
        NodeStorageRow frames{narrow, wide, c.make(), false};
        set_controls(spans, c.controls, binary64);
        set_controls(frames, c.controls, binary64);
        ASSERT_TRUE(has_span_form(spans, c.inputs, c.outputs));
        // These live across all spans of a case, so scratch left by one span is carried into the
        // next on both sides.
        std::vector<float> span_words(8, 0.0f), span_node_words(8, 0.0f), frame_words(8, 0.0f),
            frame_node_words(8, 0.0f);
        std::size_t t0 = 0;
        for (const std::size_t steps : lengths) {
          SCOPED_TRACE(::testing::Message() << "steps " << t0 << " to " << t0 + steps);
          std::vector<double> in(NodeSpan::kPorts * kColumn, 0.0), out(kColumn * kStride, kUntouched);
          // The extra element keeps the buffer non-empty for cases without controls. Unlike
          // inputs, controls are stored step by step: with four controls, control 1 of step 2 is
          // at index 9.
          std::vector<float> copies32(c.controls.size() * kColumn + 1, 0.0f);
          std::vector<double> copies64(c.controls.size() * kColumn + 1, 0.0);
          std::vector<FrameContext> contexts;
          for (std::size_t t = 0; t < steps; ++t) {
            for (std::size_t p = 0; p < c.inputs; ++p) in[p * kColumn + t] = with_specials(c.input(p, t0 + t), p, t0 + t);
            const std::vector<double> ct = controls_of(c, t0 + t, moving);
            for (std::size_t k = 0; k < ct.size(); ++k) {
              copies32[t * ct.size() + k] = static_cast<float>(ct[k]);
              copies64[t * ct.size() + k] = ct[k];
            }
            contexts.push_back(context_of(t0 + t));
          }
          std::vector<FrameContext32> narrowed(steps);
          narrow_contexts(contexts, narrowed.data());
          WideNodeSpan span;
          span.inputs = in.data();
          span.input_count = c.inputs;
          // Steady spans carry no control copies, leaving the values set on the row before the
          // first span.
          if (moving) {
            span.controls32 = copies32.data();
            span.controls64 = copies64.data();
            span.stride32 = span.stride64 = c.controls.size();
          }
          span.contexts = contexts.data();
          span.contexts32 = narrowed.data();
          span.outputs = out.data();
          span.output_stride = kStride;
          span.output_count = c.outputs;
          span.steps = steps;
          {
            // The counter's scope holds only the span call, so the vectors the test itself
            // allocates stay out of the count.
            corvina::testing::AudioPathCounter counter;
            render_span_ordinary(spans, span, span_words, span_node_words);
            EXPECT_TRUE(counter.clean()) << counter.describe();
          }
          // Starting from the same fill as `out` makes the whole-buffer comparison cover the gaps
          // between steps and everything past the last one: after 7 steps, slots 77 onward must
          // still be 12345.
          std::vector<double> expected(kColumn * kStride, kUntouched);
          for (std::size_t t = 0; t < steps; ++t) {
            std::vector<double> step_in(c.inputs);
            for (std::size_t p = 0; p < c.inputs; ++p) step_in[p] = in[p * kColumn + t];
            // The frame dispatch takes its controls from the row, so they are rewritten before
            // each step, matching the copies the span was given.
            set_controls(frames, controls_of(c, t0 + t, moving), binary64);
            render_frame_ordinary(frames, step_in, false, contexts[t], 48000.0f, false,
                                  std::span<double>(expected).subspan(t * kStride, c.outputs), frame_words,
                                  frame_node_words);
          }
          ASSERT_EQ(bits(out), bits(expected));
          ASSERT_EQ(bits(span_words), bits(frame_words));
          ASSERT_EQ(bits(span_node_words), bits(frame_node_words));
          // Carrying the absolute step forward continues the input, control and context patterns
          // across span ends, in line with the state kept in both rows.
          t0 += steps;
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvina::synth
