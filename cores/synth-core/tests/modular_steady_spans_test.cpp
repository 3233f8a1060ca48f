// Spans whose pitch or cutoff holds still: the oscillator and filter kernels
// take the tuning and coefficients once for such a span and run only the
// recurrence. Outputs and carried state must keep the bits of the one-frame
// dispatch, whether the graph marked a column as holding one value or the
// kernel found it so, when one step in a span breaks the pattern, when the
// held values are NaN, infinite or out of range, and when the pitch or cutoff
// steps between spans.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "dsp/numerics/cpu_features.hpp"
#include "synth/modular/nodes/node_runtime.hpp"

namespace corvina::synth {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::size_t kColumn = NodeSpan::kSteps;

// Span lengths of the run: single steps, lane tails, full columns.
const std::vector<std::size_t> kLengths = {1, 7, 64, 13, 64, 2, 40, 5, 64, 33, 4, 64};

enum class ControlForm {
  Shared,    // one set for the span (stride 0)
  Repeated,  // one set per step, every step the same bits (a settled moving row)
  Kinked,    // one set per step, one step's control 0 differs
};

// What a scenario feeds at step t of span k (n steps long).
struct Step {
  std::array<float, 4> inputs{};
  std::vector<float> controls;
  float note = 60.0f;
};

struct Scenario {
  std::string name;
  std::function<NodeRuntime()> make;
  std::size_t inputs;
  ControlForm form;
  std::uint32_t marks;  // columns the graph marks as holding one value (held columns only)
  std::function<Step(std::size_t k, std::size_t t, std::size_t n)> step;
};

// A held value per span, changing between spans; special values among them.
float pick(const std::vector<float>& table, std::size_t k) { return table[k % table.size()]; }

// The step of a span where a kinked pattern breaks: the first, the last, or
// one inside the four-wide body.
bool kink_at(std::size_t k, std::size_t t, std::size_t n) {
  if (n < 2) return false;
  switch (k % 3) {
    case 0: return t == n - 1;
    case 1: return t == 1;
    default: return t == n / 2;
  }
}

std::vector<float> kinked(std::vector<float> c, ControlForm form, std::size_t k, std::size_t t, std::size_t n) {
  if (form == ControlForm::Kinked && kink_at(k, t, n)) c[0] = c[0] * 1.5f + 1.0f;
  return c;
}

// Oscillator: base Hz, semitones and Hz offset held per span, stepping
// between spans (or, broken, one of them differing at one step); the
// pulse-width offset held or moving every step.
std::function<Step(std::size_t, std::size_t, std::size_t)> oscillator_steps(ControlForm form, bool width_moves,
                                                                           bool specials, bool broken = false) {
  return [=](std::size_t k, std::size_t t, std::size_t n) {
    const std::vector<float> base = specials ? std::vector<float>{220.0f, kNaN, kInf, -kInf, 3e6f, -0.0f, 1e-40f, 30000.0f, -50.0f}
                                             : std::vector<float>{220.0f, 220.0f, 440.0f, 65.40639f, 1000.0f, 19000.0f};
    const std::vector<float> semitones =
        specials ? std::vector<float>{0.0f, 400.0f, kNaN, -400.0f, 0.5f} : std::vector<float>{0.0f, 0.0f, 7.0f, -12.25f};
    const std::vector<float> offset = {0.0f, 0.0f, 3.5f, -2.0f};
    Step s;
    s.inputs = {pick(base, k), pick(semitones, k), pick(offset, k),
                width_moves ? 0.02f * static_cast<float>((t + k) % 7) - 0.06f : pick({0.0f, 0.1f, -0.3f, 0.7f}, k)};
    if (broken && kink_at(k, t, n)) s.inputs[(k / 3 + k) % 3] += 0.5f;
    const std::vector<float> transpose = {0.0f, 0.0f, 12.0f, -3.0f}, level = {0.8f, 0.8f, 1.0f, 0.25f};
    const std::vector<float> c = {1.0f, pick(transpose, k), 5.0f, pick(level, k), 0.4f, 0.0f, 0.0f};
    s.controls = kinked(c, form, k, t, n);
    return s;
  };
}

// Filter: the signal moves every step; cutoff offset, resonance offset and
// note held per span unless the scenario breaks one of them at one step.
enum class FilterBreak { None, Offset, Note };
std::function<Step(std::size_t, std::size_t, std::size_t)> filter_steps(ControlForm form, FilterBreak broken,
                                                                       bool specials) {
  return [=](std::size_t k, std::size_t t, std::size_t n) {
    const float x = std::sin(0.37f * static_cast<float>(t + 11 * k)) + 0.25f * std::sin(0.05f * static_cast<float>(t));
    const std::vector<float> cutoff_offset = specials ? std::vector<float>{0.0f, kNaN, kInf, -kInf, 3e6f, -0.0f}
                                                      : std::vector<float>{0.0f, 0.0f, 12.0f, -24.0f, 7.5f};
    const std::vector<float> resonance_offset =
        specials ? std::vector<float>{0.1f, kNaN, -kInf, 2.0f} : std::vector<float>{0.1f, 0.1f, 0.0f, 0.3f};
    const std::vector<float> cutoff = specials ? std::vector<float>{1200.0f, kNaN, 3e6f, 5.0f, -kInf, 1e-40f}
                                               : std::vector<float>{1200.0f, 1200.0f, 5000.0f, 300.0f, 20000.0f};
    Step s;
    s.inputs = {x, pick(cutoff_offset, k), pick(resonance_offset, k), 0.0f};
    if (broken == FilterBreak::Offset && kink_at(k, t, n)) s.inputs[1] += 0.5f;
    s.note = pick({48.0f, 48.0f, 60.0f, 71.0f}, k);
    if (broken == FilterBreak::Note && kink_at(k, t, n)) s.note += 1.0f;
    s.controls = kinked({pick(cutoff, k), 0.3f, 1.0f}, form, k, t, n);
    return s;
  };
}

std::vector<Scenario> scenarios() {
  const auto osc = [](Waveform w) {
    return [w] { return NodeRuntime::of<NodeVariant::Oscillator>(OscillatorNode::make(w, OscillatorLaw::Legacy, 48000.0f, 0.1f)); };
  };
  const auto filter = [](FilterMode m) {
    return [m] { return NodeRuntime::of<NodeVariant::Filter>(FilterNode::make(m, 48000.0f)); };
  };
  std::vector<Scenario> cases;
  const std::pair<const char*, Waveform> shapes[] = {
      {"sine", Waveform::Sine}, {"saw", Waveform::Saw}, {"pulse", Waveform::Pulse}, {"triangle", Waveform::Triangle}};
  for (const auto& [name, w] : shapes) {
    const std::string n = std::string(name) + ": ";
    cases.push_back({n + "held pitch and width, one control set", osc(w), 4, ControlForm::Shared, 0,
                     oscillator_steps(ControlForm::Shared, false, false)});
    cases.push_back({n + "held pitch and width marked by the graph", osc(w), 4, ControlForm::Shared, 0b1111,
                     oscillator_steps(ControlForm::Shared, false, false)});
    cases.push_back({n + "held pitch, width moving every step", osc(w), 4, ControlForm::Shared, 0b0111,
                     oscillator_steps(ControlForm::Shared, true, false)});
    cases.push_back({n + "held pitch, the same controls every step", osc(w), 4, ControlForm::Repeated, 0,
                     oscillator_steps(ControlForm::Repeated, false, false)});
    cases.push_back({n + "held pitch, one step's ratio differs", osc(w), 4, ControlForm::Kinked, 0,
                     oscillator_steps(ControlForm::Kinked, true, false)});
    cases.push_back({n + "one step of the base, semitones or offset differs", osc(w), 4, ControlForm::Shared, 0,
                     oscillator_steps(ControlForm::Shared, false, false, true)});
    cases.push_back({n + "held NaN, infinite and out-of-range pitches", osc(w), 4, ControlForm::Shared, 0,
                     oscillator_steps(ControlForm::Shared, false, true)});
  }
  const std::pair<const char*, FilterMode> modes[] = {
      {"lowpass", FilterMode::Lowpass}, {"bandpass", FilterMode::Bandpass}, {"highpass", FilterMode::Highpass}};
  for (const auto& [name, m] : modes) {
    const std::string n = std::string(name) + ": ";
    cases.push_back({n + "held cutoff, one control set", filter(m), 3, ControlForm::Shared, 0,
                     filter_steps(ControlForm::Shared, FilterBreak::None, false)});
    cases.push_back({n + "held offsets marked by the graph", filter(m), 3, ControlForm::Shared, 0b110,
                     filter_steps(ControlForm::Shared, FilterBreak::None, false)});
    cases.push_back({n + "modulated cutoff settled: the same controls every step", filter(m), 3,
                     ControlForm::Repeated, 0, filter_steps(ControlForm::Repeated, FilterBreak::None, false)});
    cases.push_back({n + "one step's cutoff differs", filter(m), 3, ControlForm::Kinked, 0,
                     filter_steps(ControlForm::Kinked, FilterBreak::None, false)});
    cases.push_back({n + "one step's cutoff offset differs", filter(m), 3, ControlForm::Shared, 0,
                     filter_steps(ControlForm::Shared, FilterBreak::Offset, false)});
    cases.push_back({n + "one step's note differs", filter(m), 3, ControlForm::Repeated, 0,
                     filter_steps(ControlForm::Repeated, FilterBreak::Note, false)});
    cases.push_back({n + "held NaN, infinite and out-of-range cutoffs", filter(m), 3, ControlForm::Repeated, 0,
                     filter_steps(ControlForm::Repeated, FilterBreak::None, true)});
  }
  return cases;
}

void run_span(NodeStorageRow& row, const NodeSpan& span) {
  switch (row.node.variant()) {
    case NodeVariant::Oscillator: std::get<0>(row.node.state).render_span(span); return;
    case NodeVariant::Filter:
      std::get<static_cast<std::size_t>(NodeVariant::Filter)>(row.node.state).render_span(span);
      return;
    default: FAIL() << "no span kernel";
  }
}

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// The state each kernel carries into the next span, as bits.
std::vector<std::uint32_t> state_bits(NodeStorageRow& row) {
  if (row.node.variant() == NodeVariant::Oscillator) {
    const BandlimitedOscillator& o = std::get<0>(row.node.state).legacy();
    return {bits(o.phase), bits(o.increment), bits(o.pulse_width), bits(o.integrator), bits(o.leak)};
  }
  const filter::Svf32& f = std::get<static_cast<std::size_t>(NodeVariant::Filter)>(row.node.state).svf();
  return {bits(f.g), bits(f.cutoff), bits(f.k), bits(f.a1), bits(f.a2), bits(f.a3), bits(f.ic1), bits(f.ic2)};
}

TEST(ModularSteadySpans, HeldPitchAndCutoffKeepTheBitsOfTheFrameDispatch) {
  // Every vector path of the span kernels the host has.
  std::vector<std::uint8_t> paths{0};
  if (dsp::cpu_features().avx2) paths.push_back(1);
  for (const std::uint8_t path : paths) {
    for (const Scenario& c : scenarios()) {
      SCOPED_TRACE(c.name + ", vector path " + std::to_string(path));
      const std::vector<float> initial = c.step(0, 0, 1).controls;
      NodeStorageRow spans{initial, {}, c.make(), false};
      NodeStorageRow frames{initial, {}, c.make(), false};
      if (spans.node.variant() == NodeVariant::Oscillator) std::get<0>(spans.node.state).set_vector_path(path);
      for (std::size_t k = 0; k < kLengths.size(); ++k) {
        const std::size_t n = kLengths[k];
        SCOPED_TRACE(::testing::Message() << "span " << k << " of " << n << " steps");
        std::vector<float> in(NodeSpan::kPorts * kColumn, 0.0f), out(NodeSpan::kPorts * kColumn, 0.0f);
        std::vector<float> per_step;
        std::vector<FrameContext32> contexts;
        std::vector<Step> steps;
        for (std::size_t t = 0; t < n; ++t) {
          steps.push_back(c.step(k, t, n));
          for (std::size_t p = 0; p < c.inputs; ++p) in[p * kColumn + t] = steps.back().inputs[p];
          per_step.insert(per_step.end(), steps.back().controls.begin(), steps.back().controls.end());
          FrameContext32 context{};
          context.note = steps.back().note;
          contexts.push_back(context);
        }
        if (c.form == ControlForm::Shared) spans.controls32 = steps.front().controls;
        NodeSpan span;
        span.set_input_block(in.data(), c.inputs);
        span.uniform_inputs = c.marks;
        span.controls = c.form == ControlForm::Shared ? spans.controls32.data() : per_step.data();
        span.control_stride = c.form == ControlForm::Shared ? 0 : initial.size();
        span.control_count = initial.size();
        span.contexts = contexts.data();
        span.outputs = out.data();
        span.output_count = 1;
        span.steps = n;
        {
          corvina::testing::AudioPathCounter counter;
          run_span(spans, span);
          EXPECT_TRUE(counter.clean()) << counter.describe();
        }
        std::vector<std::uint32_t> span_bits, frame_bits;
        for (std::size_t t = 0; t < n; ++t) {
          std::vector<float> column_in(c.inputs);
          for (std::size_t p = 0; p < c.inputs; ++p) column_in[p] = in[p * kColumn + t];
          frames.controls32 = steps[t].controls;
          std::array<float, 1> frame_out{};
          ASSERT_TRUE(render_frame_checked(frames, column_in, false, contexts[t], 48000.0f, false, frame_out, nullptr));
          float v = out[t];
          sanitize_outputs_f32(std::span<float>(&v, 1));
          span_bits.push_back(bits(v));
          frame_bits.push_back(bits(frame_out[0]));
        }
        ASSERT_EQ(span_bits, frame_bits);
        ASSERT_EQ(state_bits(spans), state_bits(frames));
      }
    }
  }
}

TEST(ModularSteadySpans, SawPhasesKeepTheBitsOfTheOneStepRecurrence) {
  // Increments of every size, ones halfway between grid points of some
  // binades (3·2^-25, 0.1 + 2^-26), and starts near binade edges, near 1,
  // tiny, subnormal, negative and not finite.
  const float increments[] = {440.0f / 48000.0f, 65.4f / 96000.0f, 1e-7f, 3.0f * 0x1p-25f, 0.1f + 0x1p-26f,
                              0x1p-24f, 0x1p-30f, 0.3f, 0.49f, 0.75f, 1.5f, 0.0f, -0.01f, kNaN, kInf};
  const float starts[] = {0.0f, 0x1p-30f, 0x1p-101f, 1e-40f, 0.1f, 0.2499999f, 0.25f, 0.4999999f,
                          0.5f, 0.999f, 0.99999994f, -0.25f, 1.25f, kNaN};
  for (const float dt : increments) {
    for (const float start : starts) {
      SCOPED_TRACE(::testing::Message() << "increment " << dt << ", start " << start);
      std::vector<float> fast(2000), serial(2000);
      float p = start, q = start;
      for (std::size_t done = 0; done < fast.size();) {
        const std::size_t n = std::min<std::size_t>(61, fast.size() - done);  // spans of odd length
        p = legacy_saw_phases(p, dt, fast.data() + done, n);
        for (std::size_t t = 0; t < n; ++t) {
          serial[done + t] = q;
          float advanced = q + dt;
          if (advanced >= 1.0f) advanced -= 1.0f;
          q = advanced;
        }
        done += n;
      }
      bool same = bits(p) == bits(q);
      for (std::size_t t = 0; t < fast.size(); ++t) same &= bits(fast[t]) == bits(serial[t]);
      EXPECT_TRUE(same);
    }
  }
}

}  // namespace
}  // namespace corvina::synth
