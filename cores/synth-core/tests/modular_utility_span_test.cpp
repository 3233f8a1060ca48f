// The utility kernels over a span against their one-frame law, step for step:
// every kind, steady and moving controls, input columns marked as holding one
// value (the kernels may then take it once), special values in the inputs,
// controls and figures, and span lengths that are not a multiple of four.
// Outputs are compared as raw bits before the graph holds them in range, so
// a wrong value beyond ±1e6 shows too; only NaN payloads are not compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/node_runtime.hpp"

namespace corvina::synth {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Distance in floats between one port's column and the next in the input and output blocks: port p
// at step t sits at p * kColumn + t.
constexpr std::size_t kColumn = NodeSpan::kSteps;

// Values a column holding one value takes, span after span.
constexpr std::array<float, 16> kHeld = {0.5f, kNaN,   1.0f,  -0.0f, kInf, 0.999f, -kInf,  3e6f,
                                         0.0f, 1e-40f, -0.25f, 2.0f, 1e-3f, -3e6f, 0.25f, 0.75f};

// A special value now and then in a moving column.
float moving_input(std::size_t p, std::size_t t) {
  // 5 and 31 share no factor, so a column meets each listed case once in any 31 consecutive steps,
  // and the port shifts where. The NaN comes at t = 19 on port 0 (95 % 31 = 2) and at t = 6 on
  // port 1 (33 % 31 = 2).
  switch ((t * 5 + p * 3) % 31) {
    case 2: return kNaN;
    case 7: return kInf;
    case 11: return -kInf;
    case 16: return 3e6f;
    case 19: return -0.0f;
    case 23: return 1e-40f;
    case 27: return 1.0f;
    default: break;
  }
  // Runs of repeated values, as a settled envelope gives, between moves.
  const std::size_t held = (t / 6) * 6;
  // Port 1 swings between -0.3 and 0.9, so as a vca's control it crosses zero but is mostly
  // positive; the other ports swing over ±1.
  return (p == 1 ? 0.6f : 1.0f) * std::sin(0.37f * static_cast<float>(held) + static_cast<float>(p)) +
         (p == 1 ? 0.3f : 0.0f);
}

struct UtilityCase {
  std::string name;
  // The node kind, with a math node's operation from bit 8 up: multiply is 18 | (2 << 8) = 530.
  std::uint32_t kind_word;
  std::size_t inputs;
  std::size_t outputs;
  std::vector<float> controls;
  // Bit p stands for input port p, so 0b1100 marks ports 2 and 3.
  std::uint32_t uniform;  // ports whose columns hold one value in every span
};

std::vector<UtilityCase> utility_cases() {
  std::vector<UtilityCase> cases = {
      {"performance", 0, 0, 8, {}, 0},
      {"mixer", 16, 4, 1, {0.5f, 0.25f, -1.0f, 2.0f}, 0},
      {"mixer with two unused ports", 16, 4, 1, {0.5f, 0.25f, 1.0f, 1.0f}, 0b1100},
      {"mixer with negative gains on unused ports", 16, 4, 1, {0.5f, -0.5f, -1.0f, -4.0f}, 0b1100},
      {"mixer with one unused port", 16, 4, 1, {0.5f, 0.25f, 1.0f, 1.0f}, 0b1000},
      {"mixer of held values only", 16, 4, 1, {0.5f, 0.25f, -1.0f, 2.0f}, 0b1111},
      {"linear vca", 17, 2, 1, {0.9f, 0.1f, 0.0f}, 0},
      {"linear vca on a held control", 17, 2, 1, {0.9f, 0.1f, 0.0f}, 0b10},
      {"linear vca, negative bias", 17, 2, 1, {2.0f, -0.6f, 0.0f}, 0},
      {"linear vca, bias -0", 17, 2, 1, {1.0f, -0.0f, 0.0f}, 0},
      {"curved vca", 17, 2, 1, {0.9f, 0.1f, 3.0f}, 0},
      {"curved vca on a held control", 17, 2, 1, {0.9f, 0.1f, 3.0f}, 0b10},
      {"vca with a curve beyond the range", 17, 2, 1, {1.0f, 0.0f, 12.0f}, 0},
      {"vca with a non-finite curve", 17, 2, 1, {1.0f, 0.0f, kNaN}, 0b10},
      {"vca on a held signal", 17, 2, 1, {0.9f, 0.1f, 3.0f}, 0b01},
      {"constant", 31, 0, 1, {0.75f}, 0},
      {"output", 32, 2, 2, {0.8f, -0.3f}, 0},
      {"output panned hard", 32, 2, 2, {4.0f, 1.0f}, 0b11},
  };
  const char* const operations[] = {"add", "subtract", "multiply", "minimum", "maximum", "absolute", "clamp"};
  for (std::uint32_t op = 0; op < 7; ++op) {
    cases.push_back({std::string("math ") + operations[op], 18 | (op << 8), 2, 1, {1.5f, -0.25f}, 0});
    cases.push_back({std::string("math ") + operations[op] + " of a held bound", 18 | (op << 8), 2, 1,
                     {-2.0f, 0.5f}, 0b10});
  }
  return cases;
}

// Controls of step t: authored, or (moving) changed every step with a NaN now
// and then.
std::vector<float> controls_of(const UtilityCase& c, std::size_t t, bool moving) {
  std::vector<float> v = c.controls;
  if (!moving) return v;
  // The factor cycles through 1.0, 1.05, 1.1 and 1.15, so an authored zero stays zero except where
  // NaN replaces it. The NaN reaches control 0 first at t = 17 (51 % 23 = 5) and control 1 at t =
  // 9 (28 % 23 = 5).
  for (std::size_t k = 0; k < v.size(); ++k) {
    v[k] = v[k] * (1.0f + 0.05f * static_cast<float>((t + k) % 4));
    if ((t * 3 + k) % 23 == 5) v[k] = kNaN;
  }
  return v;
}

FrameContext32 context_of(std::size_t t) {
  FrameContext32 c{};
  for (std::size_t i = 0; i < 8; ++i) c.figures[i] = 100.0f * static_cast<float>(i) + 0.01f * static_cast<float>(t);
  c.figures[(t * 3) % 8] = t % 5 == 1 ? kNaN : (t % 5 == 3 ? -0.0f : c.figures[(t * 3) % 8]);
  // Runs after the line above, so infinity wins when both pick figure 7, as at t = 101.
  c.figures[7] = t % 9 == 2 ? kInf : c.figures[7];
  return c;
}

// Bits, with every NaN the same NaN: payloads never leave a graph step.
std::uint32_t bits(float x) {
  // Only NaN differs from itself. Everything else keeps its raw bits, so -0 and +0 count as
  // different.
  if (x != x) return 0x7fc00000u;
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// T must be trivially copyable and at most eight bytes. The zero start gives the bytes a narrower
// T leaves untouched a fixed value.
template <class T>
std::uint64_t state_bits(T x) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof x);
  return b;
}

TEST(ModularUtilitySpans, KernelsGiveTheBitsOfTheFrameLaw) {
  // No length may exceed kColumn, or one port's column would run into the next. Both nodes live
  // through the whole list, so each span starts from the state the previous ones left.
  const std::vector<std::size_t> lengths = {1, 3, 4, 5, 64, 63, 2, 17, 64, 6, 64};
  for (const UtilityCase& c : utility_cases()) {
    for (const bool moving : {false, true}) {
      SCOPED_TRACE(c.name + (moving ? ", controls moving every step" : ", steady controls"));
      UtilityNode spans = UtilityNode::make(c.kind_word, c.controls);
      UtilityNode frames = UtilityNode::make(c.kind_word, c.controls);
      std::size_t t0 = 0;
      for (std::size_t j = 0; j < lengths.size(); ++j) {
        const std::size_t steps = lengths[j];
        SCOPED_TRACE(::testing::Message() << "span " << j << " of " << steps << " steps");
        std::vector<float> in(NodeSpan::kPorts * kColumn, 0.0f), out(NodeSpan::kPorts * kColumn, 0.0f);
        // The extra element keeps the vector non-empty for a kind without controls.
        std::vector<float> controls(c.controls.size() * kColumn + 1, 0.0f);
        std::vector<FrameContext32> contexts;
        for (std::size_t t = 0; t < steps; ++t) {
          // A uniform port's index depends on the span and port but not on t, which is what makes
          // the uniform mark true. In span 1, port 0 holds kHeld[3], -0; stepping by 3 through 16
          // entries gives a port a different value in each of the eleven spans.
          for (std::size_t p = 0; p < c.inputs; ++p)
            in[p * kColumn + t] = (c.uniform >> p) & 1u ? kHeld[(j * 3 + p) % kHeld.size()] : moving_input(p, t0 + t);
          const std::vector<float> ct = controls_of(c, t0 + t, moving);
          std::copy(ct.begin(), ct.end(), controls.begin() + static_cast<std::ptrdiff_t>(t * ct.size()));
          contexts.push_back(context_of(t0 + t));
        }
        NodeSpan span;
        span.set_input_block(in.data(), c.inputs);
        span.uniform_inputs = c.uniform;
        span.controls = controls.data();
        // With stride 0 every step reads the first set of controls; otherwise step t starts at t *
        // control_count, as the copy above laid them out.
        span.control_stride = moving ? c.controls.size() : 0;
        span.control_count = c.controls.size();
        span.contexts = contexts.data();
        span.outputs = out.data();
        span.output_count = c.outputs;
        span.steps = steps;
        {
          // The scope holds only the render and its check, since the vectors built around it
          // allocate.
          corvina::testing::AudioPathCounter counter;
          spans.render_span(span);
          EXPECT_TRUE(counter.clean()) << counter.describe();
        }
        std::vector<std::uint32_t> span_bits, frame_bits;
        for (std::size_t t = 0; t < steps; ++t) {
          std::vector<float> step_in(c.inputs), step_out(c.outputs, 0.0f);
          for (std::size_t p = 0; p < c.inputs; ++p) step_in[p] = in[p * kColumn + t];
          const std::vector<float> ct = controls_of(c, t0 + t, moving);
          // The reference: the same inputs, controls and context, gathered from the columns into
          // one frame per call.
          frames.render(step_in, ct, contexts[t], step_out);
          for (std::size_t k = 0; k < c.outputs; ++k) {
            span_bits.push_back(bits(out[k * kColumn + t]));
            frame_bits.push_back(bits(step_out[k]));
          }
        }
        // Entries run step by step, so a mismatch at index i is step i / outputs, output i %
        // outputs.
        ASSERT_EQ(span_bits, frame_bits);
        // What the next span starts from.
        ASSERT_EQ(state_bits(spans.vca_curve), state_bits(frames.vca_curve));
        ASSERT_EQ(state_bits(spans.vca_curve_expm1), state_bits(frames.vca_curve_expm1));
        // Carries the step count on, so the moving patterns continue across spans instead of
        // restarting.
        t0 += steps;
      }
    }
  }
}

TEST(ModularUtilitySpansDeathTest, ShortPortsAreFatal) {
  struct Short {
    const char* name;
    std::uint32_t kind_word;
    std::size_t inputs, outputs, controls, stride;
  };
  // Each row is one short in a single count, such as seven of performance's eight outputs or three
  // of the mixer's four gains, and sufficient in the others.
  const Short rows[] = {
      {"performance with seven outputs", 0, 0, 7, 0, 0},
      {"mixer with three inputs", 16, 3, 1, 4, 0},
      {"mixer with three controls, moving", 16, 4, 1, 3, 3},
      {"vca with two controls", 17, 2, 1, 2, 0},
      {"math add with one input", 18, 1, 1, 2, 0},
      {"output with one output", 32, 2, 1, 2, 0},
      {"constant without a control", 31, 0, 1, 0, 0},
  };
  std::vector<float> in(NodeSpan::kPorts * kColumn, 0.0f), out(NodeSpan::kPorts * kColumn, 0.0f);
  const std::vector<float> controls(4 * kColumn, 1.0f);
  const std::vector<FrameContext32> contexts(4);
  for (const Short& r : rows) {
    SCOPED_TRACE(r.name);
    // The node is made from the full controls vector, so only the span is short.
    UtilityNode node = UtilityNode::make(r.kind_word, controls);
    NodeSpan span;
    span.set_input_block(in.data(), r.inputs);
    span.controls = controls.data();
    span.control_stride = r.stride;
    span.control_count = r.controls;
    span.contexts = contexts.data();
    span.outputs = out.data();
    span.output_count = r.outputs;
    span.steps = 4;
    // The statement runs in a child process, so the death leaves this loop to go on to the next
    // row. The message must match too, so dying for another reason fails the row.
    EXPECT_DEATH(node.render_span(span), "utility node port index");
  }
}

}  // namespace
}  // namespace corvina::synth
