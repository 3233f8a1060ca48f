// The span kernels of the oscillator, FM operator (both phase laws), filter,
// envelope and utility nodes
// must give, step for step, the bits of the one-frame dispatch: the same
// outputs (once held in range, as the graph holds them) and the same state
// carried into the next span, with steady or per-step controls and with
// non-finite and out-of-range values among the inputs and controls.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "dsp/numerics/cpu_features.hpp"
#include "synth/modular/nodes/node_runtime.hpp"
#include "synth/modular/runtime/span_hold.hpp"

namespace corvina::synth {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The distance between neighbouring ports in the input and output blocks: port p's step t sits at
// p * kColumn + t. It stays the full column length even when a span has fewer steps.
constexpr std::size_t kColumn = NodeSpan::kSteps;

// One node set-up with the signals to drive it. The test calls make twice per trial, so the span
// side and the frame side start from equal nodes that share no state.
struct KernelCase {
  std::string name;
  std::function<NodeRuntime()> make;
  std::size_t inputs;
  std::size_t outputs;
  std::vector<float> controls;
  // Port p's value at step t of the whole run (before any special value).
  std::function<float(std::size_t p, std::size_t t)> input;
  // When set, the frame side calls the envelope adapter directly instead of render_frame_checked,
  // and the span side passes the same flag on to its kernel.
  bool envelope_update = false;  // the envelope re-reads its controls
  // Turned off for the steady-pitch cases, where a NaN or infinity dropped into a pitch port would
  // break the run of equal values they are there to exercise. It governs the inputs only: varying
  // controls still get their NaNs.
  bool specials = true;          // special values among the inputs
};

// A special value now and then: NaN, ±inf, beyond ±1e6, −0, a subnormal.
float with_specials(float x, std::size_t p, std::size_t t) {
  // 7 and 29 share no factor, so over 29 steps a port passes through every remainder and meets
  // each special value once. The 3p term shifts the ports against one another: port 1 is NaN at
  // step 0 (remainder 3), port 0 not until step 17 (119 = 4 * 29 + 3).
  switch ((t * 7 + p * 3) % 29) {
    case 3: return kNaN;
    case 8: return kInf;
    case 13: return -kInf;
    case 17: return 3e6f;
    case 21: return -0.0f;
    case 25: return 1e-40f;
    default: return x;
  }
}

// Controls of step t: the authored set, or (varying) moved a little every
// step with a NaN now and then.
std::vector<float> controls_of(const KernelCase& c, std::size_t t, bool varying) {
  // Starts from the authored values on each call, so the changes never accumulate and the result
  // depends on t alone. The test counts on that: it calls this once to fill the span and again for
  // the frame side, and must get the same set.
  std::vector<float> v = c.controls;
  if (!varying) return v;
  for (std::size_t k = 0; k < v.size(); ++k) {
    // The factor runs from 1.00 to 1.04 over five steps. An authored zero stays zero, so such a
    // control moves only through its NaNs.
    v[k] = v[k] * (1.0f + 0.01f * static_cast<float>((t + k) % 5));
    // Comes round once in 37 steps for a given control, at different steps for neighbouring ones:
    // control 0 first at step 17 (85 = 2 * 37 + 11), control 1 at step 2.
    if ((t * 5 + k) % 37 == 11) v[k] = kNaN;
  }
  return v;
}

// Figures and note both depend on the step, so a kernel that took its context from the wrong step
// would read different values. For the performance case, which has no inputs or controls, this is
// all that the test varies.
FrameContext32 context_of(std::size_t t) {
  FrameContext32 c{};
  for (std::size_t i = 0; i < 8; ++i) c.figures[i] = 0.5f * static_cast<float>(i) + 0.001f * static_cast<float>(t);
  c.figures[3] = t % 11 == 4 ? kNaN : c.figures[3];
  c.note = 48.0f + static_cast<float>(t % 13);
  return c;
}

// The state is picked by the numeric value of NodeVariant, so the order of the state's
// alternatives has to follow the enum. A new kernel needs its own case here, or its trial ends in
// the FAIL below. FAIL and ASSERT_TRUE return from the enclosing function without a value, which
// is why both run helpers are void.
void run_span(NodeStorageRow& row, const NodeSpan& span, bool envelope_update) {
  switch (row.node.variant()) {
    case NodeVariant::Oscillator: std::get<0>(row.node.state).render_span(span); return;
    case NodeVariant::Filter:
      std::get<static_cast<std::size_t>(NodeVariant::Filter)>(row.node.state).render_span(span);
      return;
    case NodeVariant::FmOperatorSource:
      std::get<static_cast<std::size_t>(NodeVariant::FmOperatorSource)>(row.node.state).render_span(span);
      return;
    case NodeVariant::Envelope:
      envelope_adapter::render_span(std::get<static_cast<std::size_t>(NodeVariant::Envelope)>(row.node.state), span,
                                    envelope_update);
      return;
    case NodeVariant::Utility:
      std::get<static_cast<std::size_t>(NodeVariant::Utility)>(row.node.state).render_span(span);
      return;
    default: FAIL() << "no span kernel";
  }
}

// The reference side: one step through the one-frame dispatch. It reads the controls from the row,
// so the caller must store the step's set in controls32 first.
void run_frame(NodeStorageRow& row, std::span<const float> in, const FrameContext32& context, std::span<float> out,
               bool envelope_update) {
  if (envelope_update) {
    auto& envelope = std::get<static_cast<std::size_t>(NodeVariant::Envelope)>(row.node.state);
    out[0] = envelope_adapter::render(envelope, row.controls32, true, in[0]);
    // This branch goes round the checked dispatch, so it has to bring the output into range itself
    // before the comparison.
    sanitize_outputs_f32(out);
    return;
  }
  ASSERT_TRUE(render_frame_checked(row, in, false, context, 48000.0f, false, out, nullptr));
}

std::vector<KernelCase> kernel_cases() {
  // The makers capture by value because they are stored in the returned cases and run after these
  // locals are gone.
  const auto osc = [](Waveform w, OscillatorLaw law) {
    return [w, law] { return NodeRuntime::of<NodeVariant::Oscillator>(OscillatorNode::make(w, law, 48000.0f, 0.1f)); };
  };
  // Base Hz gliding up, semitones, Hz offset, pulse-width offset.
  const auto osc_in = [](std::size_t p, std::size_t t) {
    const float ft = static_cast<float>(t);
    // The base holds 220 Hz for five steps of nine, then jumps onto a rising line for four: steps
    // 5 to 8 give 235, 238, 241 and 244 Hz, and step 9 is back at 220. Held and moving pitch thus
    // meet within a single span.
    const std::array<float, 4> v = {t % 9 < 5 ? 220.0f : 220.0f + 3.0f * ft, 0.25f * static_cast<float>(t % 3),
                                    t % 17 == 0 ? 2.0f : 0.0f, 0.01f * static_cast<float>(t % 4)};
    return v[p];
  };
  const std::vector<float> osc_c = {1.0f, 0.0f, 5.0f, 0.8f, 0.4f, 0.0f, 0.0f};
  const auto fm = [] {
    return NodeRuntime::of<NodeVariant::FmOperatorSource>(
        FmOperatorNode::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, 0.1f));
  };
  // The oscillator's pitch inputs, and a modulator swinging past ±3.
  const auto fm_in = [osc_in](std::size_t p, std::size_t t) {
    return p < 3 ? osc_in(p, t) : 3.5f * std::sin(0.05f * static_cast<float>(t));
  };
  // A steady pitch (base Hz, semitones, Hz offset) under a moving modulator.
  const auto fm_steady = [](float base, float semitones, float offset) {
    return [=](std::size_t p, std::size_t t) {
      const std::array<float, 3> v = {base, semitones, offset};
      return p < 3 ? v[p] : std::sin(0.11f * static_cast<float>(t));
    };
  };
  const auto fm_steady_in = fm_steady(330.0f, -0.5f, 0.0f);
  const std::vector<float> fm_c = {2.0f, 0.0f, 5.0f, 0.8f, 1.7f, 0.0f, 0.0f};
  const auto filter = [](FilterMode m) {
    return [m] { return NodeRuntime::of<NodeVariant::Filter>(FilterNode::make(m, 48000.0f)); };
  };
  const auto filter_in = [](std::size_t p, std::size_t t) {
    const float ft = static_cast<float>(t);
    const std::array<float, 3> v = {std::sin(0.3f * ft), t % 6 < 3 ? 0.0f : 0.5f * ft, 0.1f * static_cast<float>(t % 2)};
    return v[p];
  };
  const auto envelope = [](bool binary64) {
    return [binary64] {
      // The same five values that the envelope cases list as their controls; keep the two in step
      // when changing either.
      const std::array<float, 5> c = {0.05f, 0.1f, 0.5f, 0.05f, 0.9f};
      return NodeRuntime::of<NodeVariant::Envelope>(EnvelopeNode::make(c, binary64, 48000.0f));
    };
  };
  // On for 23 steps, off for 23. The edges at steps 23, 46 and 69 all fall inside the third span,
  // which covers steps 8 to 71, so the kernel has to change direction in mid-span.
  const auto gate = [](std::size_t, std::size_t t) { return (t / 23) % 2 == 0 ? 1.0f : 0.0f; };
  const auto utility = [](std::uint32_t word, std::vector<float> c) {
    return [word, c] { return NodeRuntime::of<NodeVariant::Utility>(UtilityNode::make(word, c)); };
  };
  const auto wave = [](std::size_t p, std::size_t t) {
    // Ports are one radian apart so that they carry different values, and port 1 swings to ±1.5,
    // beyond full scale.
    return std::sin(0.21f * static_cast<float>(t) + static_cast<float>(p)) * (p == 1 ? 1.5f : 1.0f);
  };
  // The vca cases pass these both to make and as the row's controls, so one vector serves for
  // both. The two sets differ only in the third value.
  const std::vector<float> vca_linear = {0.9f, 0.1f, 0.0f}, vca_curved = {0.9f, 0.1f, 3.0f};

  // Fields are positional. Where a row ends in two booleans they are envelope_update and then
  // specials, so "false, false" means an ordinary dispatch with unaltered inputs.
  std::vector<KernelCase> cases = {
      {"legacy sine", osc(Waveform::Sine, OscillatorLaw::Legacy), 4, 1, osc_c, osc_in},
      {"legacy saw", osc(Waveform::Saw, OscillatorLaw::Legacy), 4, 1, osc_c, osc_in},
      {"legacy pulse", osc(Waveform::Pulse, OscillatorLaw::Legacy), 4, 1, osc_c, osc_in},
      {"legacy triangle", osc(Waveform::Triangle, OscillatorLaw::Legacy), 4, 1, osc_c, osc_in},
      {"accurate saw", osc(Waveform::Saw, OscillatorLaw::Accurate), 4, 1, osc_c, osc_in},
      {"accurate wide tuning pulse", osc(Waveform::Pulse, OscillatorLaw::AccurateWideTuning), 4, 1, osc_c, osc_in},
      {"fm operator", fm, 4, 1, fm_c, fm_in},
      {"fm operator at a steady pitch", fm, 4, 1, fm_c, fm_steady_in, false, false},
      {"fm operator at a low steady pitch", fm, 4, 1, fm_c, fm_steady(0.75f, 0.0f, 0.0f), false, false},
      {"fm operator at a steady negative frequency", fm, 4, 1, fm_c, fm_steady(330.0f, -0.5f, -900.0f), false, false},
      {"fm operator at a pitch past the frequency bound", fm, 4, 1, {40.0f, 24.0f, 0.0f, 1.0f, 0.3f, 0.0f, 0.0f},
       fm_steady_in, false, false},
      {"lowpass filter", filter(FilterMode::Lowpass), 3, 1, {1200.0f, 0.3f, 1.0f}, filter_in},
      {"bandpass filter", filter(FilterMode::Bandpass), 3, 1, {800.0f, 0.7f, 0.5f}, filter_in},
      {"highpass filter", filter(FilterMode::Highpass), 3, 1, {300.0f, 0.0f, 0.0f}, filter_in},
      {"binary32 envelope", envelope(false), 1, 1, {0.05f, 0.1f, 0.5f, 0.05f, 0.9f}, gate},
      {"binary64 envelope", envelope(true), 1, 1, {0.05f, 0.1f, 0.5f, 0.05f, 0.9f}, gate},
      {"binary32 envelope re-reading its controls", envelope(false), 1, 1, {0.05f, 0.1f, 0.5f, 0.05f, 0.9f}, gate,
       true},
      {"performance", utility(0, {}), 0, 8, {}, wave},
      {"mixer", utility(16, {}), 4, 1, {0.5f, 0.25f, -1.0f, 2.0f}, wave},
      {"linear vca", utility(17, vca_linear), 2, 1, vca_linear, wave},
      {"curved vca", utility(17, vca_curved), 2, 1, vca_curved, wave},
      {"constant", utility(31, {}), 0, 1, {0.75f}, wave},
      {"output", utility(32, {}), 2, 2, {0.8f, -0.3f}, wave},
  };
  // The reconstructed law on every form the host runs: its span form
  // batches the decimation across steps.
  const dsp::CpuFeatures& features = dsp::cpu_features();
  for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::Wide256, SimdLevel::Wide512}) {
    // A form the host lacks is skipped, since its instructions could not run there. The scalar
    // form is always tested.
    if ((level == SimdLevel::Wide256 && !features.avx) ||
        (level == SimdLevel::Wide512 && !(features.avx512f && features.avx2)))
      continue;
    const auto reconstructed = [level] {
      // The table handle is local to the maker, and the node gets its address only for the length
      // of the make call. The last path field is 0 for the scalar form and 1 for the wide ones.
      const KernelTablesHandle k =
          plain_kernel_tables(KernelPaths{level, level, level, static_cast<std::uint8_t>(level != SimdLevel::Scalar)});
      return NodeRuntime::of<NodeVariant::FmOperatorSource>(
          FmOperatorNode::make(PhaseSourceLaw::Reconstructed20, &k, 48000.0f, 0.1f));
    };
    const std::string form = " (form " + std::to_string(static_cast<int>(level)) + ")";
    cases.push_back({"reconstructed fm operator" + form, reconstructed, 4, 1, fm_c, fm_in});
    cases.push_back({"reconstructed fm operator at a steady pitch" + form, reconstructed, 4, 1, fm_c, fm_steady_in,
                     false, false});
  }
  const char* const operations[] = {"add", "subtract", "multiply", "minimum", "maximum", "absolute", "clamp"};
  // The low byte of the word selects the math node and the bits above it the operation, so
  // multiply (op 2) is 18 + 512 = 530. The names must stay in the order of the operation numbers,
  // and the loop bound must match their count.
  for (std::uint32_t op = 0; op < 7; ++op)
    cases.push_back({std::string("math ") + operations[op], utility(18 | (op << 8), {}), 2, 1, {1.5f, -0.25f}, wave});
  return cases;
}

// Comparing floats directly would reject a NaN against an identical NaN and accept -0 for +0. As
// integers, equal means the same bits, including a NaN's sign and payload.
std::vector<std::uint32_t> bits(const std::vector<float>& x) {
  std::vector<std::uint32_t> out(x.size());
  std::memcpy(out.data(), x.data(), x.size() * sizeof(float));
  return out;
}

TEST(ModularSpanKernels, SpansGiveTheBitsOfTheFrameDispatch) {
  // Spans of uneven lengths, so that state crosses span boundaries.
  const std::vector<std::size_t> lengths = {1, 7, 64, 13, 64, 2, 40};
  for (const KernelCase& c : kernel_cases()) {
    for (const bool varying : {false, true}) {
      SCOPED_TRACE(c.name + (varying ? ", controls moving every step" : ", steady controls"));
      NodeStorageRow spans{c.controls, {}, c.make(), false};
      NodeStorageRow frames{c.controls, {}, c.make(), false};
      std::vector<float> span_out, frame_out;
      std::size_t t0 = 0;
      for (const std::size_t steps : lengths) {
        std::vector<float> in(NodeSpan::kPorts * kColumn, 0.0f), out(NodeSpan::kPorts * kColumn, 0.0f);
        // Laid out by step, unlike the inputs: control k of step t is at t * count + k, so with
        // seven controls step 2 begins at 14. The extra element keeps the storage non-empty for
        // cases without controls.
        std::vector<float> moving(c.controls.size() * kColumn + 1, 0.0f);
        std::vector<FrameContext32> contexts;
        for (std::size_t t = 0; t < steps; ++t) {
          for (std::size_t p = 0; p < c.inputs; ++p) {
            const float v = c.input(p, t0 + t);
            in[p * kColumn + t] = c.specials ? with_specials(v, p, t0 + t) : v;
          }
          const std::vector<float> ct = controls_of(c, t0 + t, varying);
          std::copy(ct.begin(), ct.end(), moving.begin() + static_cast<std::ptrdiff_t>(t * ct.size()));
          contexts.push_back(context_of(t0 + t));
        }
        NodeSpan span;
        span.set_input_block(in.data(), c.inputs);
        span.controls = varying ? moving.data() : spans.controls32.data();
        // With stride 0 every step reads the one set held in the row; otherwise the stride is the
        // size of a set, matching how moving was filled.
        span.control_stride = varying ? c.controls.size() : 0;
        span.control_count = c.controls.size();
        span.contexts = contexts.data();
        span.outputs = out.data();
        span.output_count = c.outputs;
        span.steps = steps;
        {
          // Scoped to the kernel call alone, so that the vectors the test builds before and after
          // it are not counted.
          corvina::testing::AudioPathCounter counter;
          run_span(spans, span, c.envelope_update);
          EXPECT_TRUE(counter.clean()) << counter.describe();
        }
        for (std::size_t t = 0; t < steps; ++t) {
          std::vector<float> step_in(c.inputs), step_out(c.outputs, 0.0f);
          // Taken from the block the kernel read, special values included, rather than generated
          // afresh, so both sides see identical inputs.
          for (std::size_t p = 0; p < c.inputs; ++p) step_in[p] = in[p * kColumn + t];
          const std::vector<float> ct = controls_of(c, t0 + t, varying);
          std::copy(ct.begin(), ct.end(), frames.controls32.begin());
          run_frame(frames, step_in, contexts[t], step_out, c.envelope_update);
          for (std::size_t k = 0; k < c.outputs; ++k) {
            float v = out[k * kColumn + t];
            // The kernel writes raw values, while run_frame has already held its own in range; the
            // same rule is applied here to a copy before the two are compared.
            sanitize_outputs_f32(std::span<float>(&v, 1));
            span_out.push_back(v);
            frame_out.push_back(step_out[k]);
          }
        }
        t0 += steps;
      }
      // State is not compared directly: an error in what a span carries over shows up as differing
      // outputs in later spans. Values are stored step by step, then by output, so with eight
      // outputs a mismatch at index 19 is step 2, output 3.
      ASSERT_EQ(bits(span_out), bits(frame_out));
    }
  }
}

// The column rule against the one-value rule, at every offset of the
// four-wide body and its tail.
TEST(ModularSpanKernels, ColumnsAreHeldAsEachValueIs) {
  // Covers both sides of the bound: ±1e6 exactly, and 1.0000001e6, which as a float is
  // 1000000.125, just beyond it. NaN appears with either sign.
  const std::vector<float> values = {kNaN,  kInf,  -kInf,   3e6f,   -3e6f, 1e6f,  -1e6f, 1.0000001e6f,
                                     -0.0f, 0.0f,  1e-40f, -1e-40f, 5.5f, -2.25f, -kNaN, std::numeric_limits<float>::max()};
  for (std::size_t start = 0; start < values.size(); ++start) {
    // Runs from the empty column up to all the values left after start. A length of 7, for
    // example, puts four values in the wide body and three in the tail.
    for (std::size_t n = 0; start + n <= values.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << "values " << start << " to " << start + n);
      std::vector<float> column(values.begin() + static_cast<std::ptrdiff_t>(start),
                                values.begin() + static_cast<std::ptrdiff_t>(start + n));
      std::vector<float> each = column;
      graph_step::hold_in_range(column);
      sanitize_outputs_f32(each);
      ASSERT_EQ(bits(column), bits(each));
    }
  }
}

}  // namespace
}  // namespace corvina::synth
