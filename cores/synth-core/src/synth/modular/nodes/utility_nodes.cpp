#include "synth/modular/nodes/utility_nodes.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "sync/saturating.hpp"
#include "synth/modular/nodes/node_runtime.hpp"

namespace corvina::synth {

namespace {

void need(bool condition) noexcept {
  sync::ensure(condition, "internal error: entered unreachable code: utility node port index");
}

// A binary64 control rounded to binary32; beyond the binary32 range it is
// treated as non-finite.
float narrow_control(double value) noexcept {
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
    return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(value);
}
float narrow_control(float value) noexcept { return value; }

// S: signal type (arithmetic precision); C: control type, widened where read.
template <class S, class C, class Figures>
void utility_frame(UtilityNode& node, std::span<const S> in, std::span<const C> c, const Figures& figures,
                   std::span<S> out) noexcept {
  auto ctl = [&](std::size_t i) -> S {
    need(i < c.size());
    return static_cast<S>(c[i]);
  };
  auto input = [&](std::size_t i) -> S {
    need(i < in.size());
    return in[i];
  };
  need(!out.empty());
  switch (node.kind) {
    case UtilityKind::Performance:
      need(out.size() >= 8);
      for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<S>(figures[i]);
      return;
    case UtilityKind::Mixer:
      need(in.size() >= 4 && c.size() >= 4);
      out[0] = ((ctl(0) * in[0] + ctl(1) * in[1]) + ctl(2) * in[2]) + ctl(3) * in[3];
      return;
    case UtilityKind::Vca: {
      need(c.size() >= 3 && in.size() >= 2);
      node.update_curve(narrow_control(c[2]));
      const S a = in[1] + ctl(1);
      S gain;
      if (!(std::isfinite(a) && a > S(0))) gain = S(0);
      else if (a >= S(1)) gain = S(1);
      else if (node.vca_curve != 0.0f)
        gain = static_cast<S>(std::expm1(static_cast<double>(a) * static_cast<double>(node.vca_curve)) /
                              node.vca_curve_expm1);
      else gain = a;
      out[0] = (in[0] * gain) * ctl(0);
      return;
    }
    case UtilityKind::Math: {
      need(c.size() >= 2);
      const S x = input(0);
      S r;
      switch (node.operation) {
        case MathOperation::Absolute: r = std::fabs(x); break;
        case MathOperation::Add: r = x + input(1); break;
        case MathOperation::Subtract: r = x - input(1); break;
        case MathOperation::Multiply: r = x * input(1); break;
        case MathOperation::Minimum: r = (x != x || input(1) < x) ? input(1) : x; break;
        case MathOperation::Maximum: r = (x != x || input(1) > x) ? input(1) : x; break;
        case MathOperation::Clamp: {
          const S bound = std::fabs(input(1));
          r = sync::min_num(sync::max_num(x, -bound), bound);
          break;
        }
        default: r = S(0); break;
      }
      out[0] = r * ctl(0) + ctl(1);
      return;
    }
    case UtilityKind::Constant:
      out[0] = ctl(0);
      return;
    case UtilityKind::Output:
      need(c.size() >= 2 && in.size() >= 2 && out.size() >= 2);
      out[0] = (ctl(0) * in[0]) * std::sqrt(S(1) - ctl(1));
      out[1] = (ctl(0) * in[1]) * std::sqrt(S(1) + ctl(1));
      return;
  }
}

}  // namespace

void UtilityNode::update_curve(float control) noexcept {
  if (!std::isfinite(control)) {
    vca_curve = 0.0f;
    vca_curve_expm1 = 0.0;
    return;
  }
  const float curve = control < 0.0f ? 0.0f : (control > 8.0f ? 8.0f : control);
  if (std::bit_cast<std::uint32_t>(curve) == std::bit_cast<std::uint32_t>(vca_curve)) return;
  vca_curve = curve;
  vca_curve_expm1 = curve == 0.0f ? 0.0 : std::expm1(static_cast<double>(curve));
}

UtilityNode UtilityNode::make(std::uint32_t kind_word, std::span<const float> controls) noexcept {
  UtilityNode node;
  switch (kind_word & 0xffu) {
    case 0: node.kind = UtilityKind::Performance; break;
    case 16: node.kind = UtilityKind::Mixer; break;
    case 17:
      node.kind = UtilityKind::Vca;
      sync::ensure(controls.size() >= 3, "internal error: entered unreachable code: utility node port index");
      node.update_curve(controls[2]);
      break;
    case 18: node.kind = UtilityKind::Math; break;
    case 31: node.kind = UtilityKind::Constant; break;
    case 32: node.kind = UtilityKind::Output; break;
    default: sync::fatal("internal error: entered unreachable code: construction bound an ordinary utility node");
  }
  if (node.kind == UtilityKind::Math) {
    const std::uint32_t op = (kind_word >> 8) & 0xffu;
    node.operation = op <= 6 ? static_cast<MathOperation>(op) : MathOperation::Add;
  }
  return node;
}

void UtilityNode::copy_from(const UtilityNode& source) noexcept {
  sync::ensure(kind == source.kind, "internal error: entered unreachable code: checkpoint utility kind");
  if (kind == UtilityKind::Vca) {
    vca_curve = source.vca_curve;
    vca_curve_expm1 = source.vca_curve_expm1;
  } else if (kind == UtilityKind::Math) {
    operation = source.operation;
  }
}

void UtilityNode::render(std::span<const float> inputs, std::span<const float> controls,
                         const FrameContext32& context, std::span<float> outputs) noexcept {
  utility_frame<float, float>(*this, inputs, controls, context.figures, outputs);
}
namespace {

// The binary32 frame law over a span, kind chosen once; per step the same
// operations in the same order as utility_frame.
template <bool SteadyControls>
void utility_span(UtilityNode& node, const NodeSpan& s) noexcept {
  const std::size_t n = s.steps;
  const auto ctl = [&](std::size_t t) { return SteadyControls ? s.controls : s.controls_at(t); };
  need(s.output_count >= 1);
  float* out = s.output(0);
  switch (node.kind) {
    case UtilityKind::Performance:
      need(s.output_count >= 8);
      for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t t = 0; t < n; ++t) s.output(i)[t] = s.contexts[t].figures[i];
      return;
    case UtilityKind::Mixer: {
      need(s.input_count >= 4 && s.control_count >= 4);
      const float *in0 = s.inputs, *in1 = in0 + NodeSpan::kSteps, *in2 = in1 + NodeSpan::kSteps,
                  *in3 = in2 + NodeSpan::kSteps;
      for (std::size_t t = 0; t < n; ++t) {
        const float* c = ctl(t);
        out[t] = ((c[0] * in0[t] + c[1] * in1[t]) + c[2] * in2[t]) + c[3] * in3[t];
      }
      return;
    }
    case UtilityKind::Vca: {
      need(s.control_count >= 3 && s.input_count >= 2);
      const float *in0 = s.inputs, *in1 = in0 + NodeSpan::kSteps;
      // The curve follows the bits of its control: once for steady controls.
      if constexpr (SteadyControls) node.update_curve(s.controls[2]);
      for (std::size_t t = 0; t < n; ++t) {
        const float* c = ctl(t);
        if constexpr (!SteadyControls) node.update_curve(c[2]);
        const float a = in1[t] + c[1];
        float gain;
        if (!(std::isfinite(a) && a > 0.0f)) gain = 0.0f;
        else if (a >= 1.0f) gain = 1.0f;
        else if (node.vca_curve != 0.0f)
          gain = static_cast<float>(std::expm1(static_cast<double>(a) * static_cast<double>(node.vca_curve)) /
                                    node.vca_curve_expm1);
        else gain = a;
        out[t] = (in0[t] * gain) * c[0];
      }
      return;
    }
    case UtilityKind::Math: {
      need(s.control_count >= 2 && s.input_count >= 1);
      // Every operation but the absolute value reads input 1.
      need(node.operation == MathOperation::Absolute || s.input_count >= 2);
      const float* x = s.inputs;
      const float* y = x + NodeSpan::kSteps;
      for (std::size_t t = 0; t < n; ++t) {
        float r;
        switch (node.operation) {
          case MathOperation::Absolute: r = std::fabs(x[t]); break;
          case MathOperation::Add: r = x[t] + y[t]; break;
          case MathOperation::Subtract: r = x[t] - y[t]; break;
          case MathOperation::Multiply: r = x[t] * y[t]; break;
          case MathOperation::Minimum: r = (x[t] != x[t] || y[t] < x[t]) ? y[t] : x[t]; break;
          case MathOperation::Maximum: r = (x[t] != x[t] || y[t] > x[t]) ? y[t] : x[t]; break;
          case MathOperation::Clamp: {
            const float bound = std::fabs(y[t]);
            r = sync::min_num(sync::max_num(x[t], -bound), bound);
            break;
          }
          default: r = 0.0f; break;
        }
        const float* c = ctl(t);
        out[t] = r * c[0] + c[1];
      }
      return;
    }
    case UtilityKind::Constant:
      need(s.control_count >= 1);
      for (std::size_t t = 0; t < n; ++t) out[t] = ctl(t)[0];
      return;
    case UtilityKind::Output: {
      need(s.control_count >= 2 && s.input_count >= 2 && s.output_count >= 2);
      const float *in0 = s.inputs, *in1 = in0 + NodeSpan::kSteps;
      float* right = s.output(1);
      if constexpr (SteadyControls) {
        const float gain = s.controls[0];
        const float l = std::sqrt(1.0f - s.controls[1]), r = std::sqrt(1.0f + s.controls[1]);
        for (std::size_t t = 0; t < n; ++t) {
          out[t] = (gain * in0[t]) * l;
          right[t] = (gain * in1[t]) * r;
        }
        return;
      }
      for (std::size_t t = 0; t < n; ++t) {
        const float* c = ctl(t);
        out[t] = (c[0] * in0[t]) * std::sqrt(1.0f - c[1]);
        right[t] = (c[0] * in1[t]) * std::sqrt(1.0f + c[1]);
      }
      return;
    }
  }
}

}  // namespace

void UtilityNode::render_span(const NodeSpan& s) noexcept {
  if (s.control_stride == 0) utility_span<true>(*this, s);
  else utility_span<false>(*this, s);
}

void UtilityNode::render_binary64(std::span<const double> inputs, std::span<const double> controls,
                                  const FrameContext& context, std::span<double> outputs) noexcept {
  utility_frame<double, double>(*this, inputs, controls, context.figures, outputs);
}
void UtilityNode::render_binary64_c32(std::span<const double> inputs, std::span<const float> controls,
                                      const FrameContext& context, std::span<double> outputs) noexcept {
  utility_frame<double, float>(*this, inputs, controls, context.figures, outputs);
}

void SampleHoldNode::render(std::span<const float> inputs, std::span<float> outputs) noexcept {
  sync::ensure(inputs.size() >= 2 && !outputs.empty(),
               "internal error: entered unreachable code: sample and hold port index");
  outputs[0] = state.step(inputs[0], inputs[1]);
}

namespace {

template <class S, class C>
SlewNode::Step slew_step(GlideState& state, std::span<const S> in, std::span<const C> c, std::size_t outputs) noexcept {
  sync::ensure(in.size() >= 6 && c.size() >= 6 && outputs >= 5,
               "internal error: entered unreachable code: slew node port index");
  const float rise = static_cast<float>(static_cast<S>(c[0]) + in[4]);
  const float fall = static_cast<float>(static_cast<S>(c[1]) + in[5]);
  glide_law::set_times(state, {rise, fall, static_cast<float>(c[2])});
  return SlewNode::step(state, static_cast<double>(in[0]), in[1] >= S(0.5), in[3] >= S(0.5), in[2] >= S(0.5));
}

template <class S, class C>
void slew_outputs(SlewNode::Step r, std::span<const C> c, std::span<S> out) noexcept {
  const S value = static_cast<S>(r.value);
  out[0] = static_cast<S>(c[4]) * value + static_cast<S>(c[5]);
  out[1] = value;
  out[2] = r.change > 0.0 ? S(1) : S(0);
  out[3] = r.change < 0.0 ? S(1) : S(0);
  out[4] = r.change != 0.0 ? S(1) : S(0);
}

}  // namespace

void slew_frame::render(GlideState& state, std::span<const float> inputs, std::span<const float> controls,
                        std::span<float> outputs) noexcept {
  slew_outputs<float, float>(slew_step<float, float>(state, inputs, controls, outputs.size()), controls, outputs);
}
void slew_frame::render_binary64(GlideState& state, std::span<const double> inputs, std::span<const double> controls,
                                 std::span<double> outputs) noexcept {
  slew_outputs<double, double>(slew_step<double, double>(state, inputs, controls, outputs.size()), controls, outputs);
}
void slew_frame::render_binary64_c32(GlideState& state, std::span<const double> inputs,
                                     std::span<const float> controls, std::span<double> outputs) noexcept {
  slew_outputs<double, float>(slew_step<double, float>(state, inputs, controls, outputs.size()), controls, outputs);
}

void StepSequencerNode::render(std::span<const float> in, std::span<const float> c, bool clocked,
                               float sample_rate, float& pitch, float& gate) noexcept {
  sync::ensure(c.size() >= (clocked ? 2u : 3u) && in.size() >= 2,
               "internal error: entered unreachable code: step sequencer port index");
  // Fewer than one step is outside the catalogue; it plays one step.
  std::uint32_t steps = sync::sat_cast<std::uint32_t>(c[1]);
  if (steps == 0) steps = 1;
  index %= steps;
  auto offset = [&](std::uint32_t i) {
    sync::ensure(3 + static_cast<std::size_t>(i) < c.size(),
                 "internal error: entered unreachable code: step sequencer port index");
    return c[3 + i];
  };
  if (in[1] < 0.5f) {
    pitch = offset(index);
    gate = 0.0f;
    return;
  }
  const std::uint32_t next = index + 1 == steps ? 0 : index + 1;
  if (clocked) {
    const bool high = in[0] >= 0.5f;
    if (high && !clock_high) {
      if (started) index = next;
      started = true;
    }
    clock_high = high;
    pitch = offset(index);
    gate = high ? 1.0f : 0.0f;
    return;
  }
  const double rate = static_cast<double>(sample_rate);
  gate = (static_cast<double>(c[2]) * rate > phase && c[0] > 0.0f) ? 1.0f : 0.0f;
  pitch = offset(index);
  const double y = static_cast<double>(c[0]) - compensation;
  const double t = phase + y;
  compensation = (t - phase) - y;
  phase = t;
  if (phase >= rate) {
    phase -= rate;
    index = next;
  }
}

}  // namespace corvina::synth
