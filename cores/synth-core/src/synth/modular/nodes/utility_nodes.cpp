/*
 * Computes the outputs of small graph nodes: context figures, mixing, gain, arithmetic, a
 * constant, a stereo output, sample and hold, slew and a step sequencer. utility_frame gives the
 * law of each utility kind for one frame, and the span renderers repeat it over many steps, in
 * lanes or in scalar loops depending on the kind and on whether the controls move. The paths keep
 * the frame law's order of operations so that they agree, so a change to one belongs in the others
 * too. update_curve has to run before a gain is taken, since the gain uses the curve stored in the
 * node.
 */
#include "synth/modular/nodes/utility_nodes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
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
  // The NaN makes update_curve fall back to the linear law, so 1e39 gives curve 0 and not the
  // ceiling of 8. The test precedes the cast because converting a finite value outside the range
  // has no defined result.
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
    return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(value);
}
float narrow_control(float value) noexcept { return value; }

// The vca's gain law for one control sum a, in the signal type S.
template <class S>
S vca_gain(const UtilityNode& node, S a) noexcept {
  // NaN, +inf and sums at or below zero all give 0. The curve maps 0..1 onto 0..1 by expm1(a *
  // curve) / expm1(curve): with a = 0.5 and curve = 2 that is 1.718 / 6.389, about 0.269, against
  // 0.5 for the linear law.
  if (!(std::isfinite(a) && a > S(0))) return S(0);
  if (a >= S(1)) return S(1);
  if (node.vca_curve != 0.0f)
    return static_cast<S>(std::expm1(static_cast<double>(a) * static_cast<double>(node.vca_curve)) /
                          node.vca_curve_expm1);
  return a;
}

// S: signal type (arithmetic precision); C: control type, widened where read.
template <class S, class C, class Figures>
void utility_frame(UtilityNode& node, std::span<const S> in, std::span<const C> c, const Figures& figures,
                   std::span<S> out) noexcept {
  // Widening happens before the arithmetic, so binary32 controls on binary64 signals still compute
  // in binary64. The vca's curve control is the exception, since it is read as binary32.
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
      out[0] = (in[0] * vca_gain(node, in[1] + ctl(1))) * ctl(0);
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
        // A NaN on one side yields the other side: x != x selects input 1, and a NaN in input 1
        // fails the comparison and leaves x.
        case MathOperation::Minimum: r = (x != x || input(1) < x) ? input(1) : x; break;
        case MathOperation::Maximum: r = (x != x || input(1) > x) ? input(1) : x; break;
        case MathOperation::Clamp: {
          // The bound's sign is dropped, so x = -3 with input 1 = -2 gives a range of -2..2 and
          // the result -2.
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
      // The squares of the two side gains sum to 2: control 1 at 0 gives 1 and 1, at 1 it gives 0
      // and about 1.414. It has to lie in -1..1 for both roots to be real.
      out[0] = (ctl(0) * in[0]) * std::sqrt(S(1) - ctl(1));
      out[1] = (ctl(0) * in[1]) * std::sqrt(S(1) + ctl(1));
      return;
  }
}

}  // namespace

// Keeps vca_curve_expm1 equal to expm1(vca_curve), the divisor in vca_gain. The curve is held to
// 0..8 and a non-finite control means 0, so a control of 12 stores 8. Zero selects the linear law,
// which is why the divisor can be 0 there without being used.
void UtilityNode::update_curve(float control) noexcept {
  if (!std::isfinite(control)) {
    vca_curve = 0.0f;
    vca_curve_expm1 = 0.0;
    return;
  }
  const float curve = control < 0.0f ? 0.0f : (control > 8.0f ? 8.0f : control);
  // An unchanged control returns here, so the call can be repeated each frame and the exponential
  // is paid when the bits change.
  if (std::bit_cast<std::uint32_t>(curve) == std::bit_cast<std::uint32_t>(vca_curve)) return;
  vca_curve = curve;
  vca_curve_expm1 = curve == 0.0f ? 0.0 : std::expm1(static_cast<double>(curve));
}

// The low byte of kind_word selects the kind and, for the arithmetic kind, the next byte the
// operation; higher bits are not looked at. For instance 530 is 18 + 2 * 256: kind 18, operation
// 2. An operation above 6 becomes Add, while an unlisted kind is fatal.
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

// Both nodes must already be of the same kind. The curve and its divisor travel together, since
// update_curve returns early on an equal curve and would not repair a stale divisor.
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

// The binary32 frame law over a span. Elementwise work runs four steps at a
// time in vector lanes: each lane does the frame's float operations in the
// frame's order, so the bits agree; only sums across steps would differ, and
// there are none.
using Float4 = float __attribute__((vector_size(16)));
using Mask4 = std::int32_t __attribute__((vector_size(16)));

// Four lanes, or the first r of them (the span's tail; the rest are zero).
struct Full {};
inline Float4 load(const float* p, Full) noexcept {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Reads r floats and no further, so a column that ends at the span's end is not overrun. The zero
// lanes go through the arithmetic, but the matching store drops them.
inline Float4 load(const float* p, std::size_t r) noexcept {
  Float4 v{};
  std::memcpy(&v, p, r * sizeof(float));
  return v;
}
inline void store(float* p, Float4 v, Full) noexcept { std::memcpy(p, &v, sizeof v); }
inline void store(float* p, Float4 v, std::size_t r) noexcept { std::memcpy(p, &v, r * sizeof(float)); }
inline Float4 splat(float x) noexcept { return Float4{x, x, x, x}; }

// Calls body for whole groups and then once for the rest: n = 10 gives t = 0 and 4 with Full, then
// t = 8 with a count of 2. The type of the second argument picks the load and store overloads at
// compile time, so whole groups use fixed size copies.
template <class Body>
inline void by_four(std::size_t n, Body&& body) noexcept {
  std::size_t t = 0;
  for (; t + 4 <= n; t += 4) body(t, Full{});
  if (t < n) body(t, n - t);
}

// The linear law in lanes: a > 0 and below +inf is the finite positive test.
inline Float4 vca_linear_gain(Float4 a) noexcept {
  const Float4 zero{}, one = splat(1.0f), inf = splat(std::numeric_limits<float>::infinity());
  // Both comparisons are false for NaN, so such a lane gets 0 as in vca_gain. This holds for curve
  // 0 alone, which the caller tests first.
  const Mask4 positive = (a > zero) & (a < inf);
  return positive ? (a >= one ? one : a) : zero;
}

template <MathOperation Op>
inline Float4 math_lanes(Float4 x, Float4 y) noexcept {
  if constexpr (Op == MathOperation::Add) return x + y;
  else if constexpr (Op == MathOperation::Subtract) return x - y;
  else if constexpr (Op == MathOperation::Multiply) return x * y;
  else if constexpr (Op == MathOperation::Minimum) return ((x != x) | (y < x)) ? y : x;
  else if constexpr (Op == MathOperation::Maximum) return ((x != x) | (y > x)) ? y : x;
  else if constexpr (Op == MathOperation::Absolute) {
    // fabs clears the sign bit alone, NaN included.
    const Mask4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    return reinterpret_cast<Float4>(reinterpret_cast<Mask4>(x) & magnitude);
  } else {
    // min_num(max_num(x, −bound), bound), a NaN operand giving the other.
    const Float4 bound = math_lanes<MathOperation::Absolute>(y, y), low = -bound;
    // A NaN x gives low, and a NaN low gives x. With x = 5 and y = -2 the bound is 2, low is -2,
    // high stays 5 and the last line returns 2.
    const Float4 high = (x != x) ? low : ((low != low) ? x : (x < low ? low : x));
    return (high != high) ? bound : ((bound != bound) ? high : (bound < high ? bound : high));
  }
}

template <MathOperation Op>
void math_steady(const NodeSpan& s) noexcept {
  // The absolute value has no second port.
  const float *x = s.input_column(0), *y = Op == MathOperation::Absolute ? x : s.input_column(1);
  float* const out = s.output(0);
  const Float4 scale = splat(s.controls[0]), offset = splat(s.controls[1]);
  by_four(s.steps, [&](std::size_t t, auto w) {
    const Float4 xv = load(x + t, w);
    const Float4 yv = Op == MathOperation::Absolute ? xv : load(y + t, w);
    store(out + t, math_lanes<Op>(xv, yv) * scale + offset, w);
  });
}

// Eight figures of each step's context into eight columns, four steps at a
// time as two 4 × 4 transposes. Only moves: the bits are the figures'.
void performance_columns(const NodeSpan& s) noexcept {
  const std::size_t n = s.steps;
  // Locals: the stores could otherwise alias the span's own fields.
  const FrameContext32* const contexts = s.contexts;
  float* const columns = s.outputs;
  std::size_t t = 0;
  // Figures lie together per step in the contexts, but an output column holds one figure over
  // time, so each 4 × 4 block has to be turned. h picks figures 0..3 and then 4..7.
  for (; t + 4 <= n; t += 4) {
    for (std::size_t h = 0; h < 8; h += 4) {
      const Float4 r0 = load(contexts[t].figures.data() + h, Full{});
      const Float4 r1 = load(contexts[t + 1].figures.data() + h, Full{});
      const Float4 r2 = load(contexts[t + 2].figures.data() + h, Full{});
      const Float4 r3 = load(contexts[t + 3].figures.data() + h, Full{});
      // Pairs are interleaved first: lo01 is r0[0], r1[0], r0[1], r1[1], and lo23 the same for r2
      // and r3. Joining their first halves gives figure h of steps t to t + 3, their second halves
      // figure h + 1; the hi pair gives h + 2 and h + 3.
      const Float4 lo01 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
      const Float4 lo23 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
      const Float4 hi01 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
      const Float4 hi23 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
      // Columns start kSteps floats apart whatever the span's length, so the next figure is kSteps
      // further on, not n.
      float* const column = columns + h * NodeSpan::kSteps + t;
      store(column, __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5), Full{});
      store(column + NodeSpan::kSteps, __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7), Full{});
      store(column + 2 * NodeSpan::kSteps, __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5), Full{});
      store(column + 3 * NodeSpan::kSteps, __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7), Full{});
    }
  }
  for (; t < n; ++t)
    for (std::size_t i = 0; i < 8; ++i) columns[i * NodeSpan::kSteps + t] = contexts[t].figures[i];
}

// One set of controls for the whole span: each kind in lanes.
void utility_steady(UtilityNode& node, const NodeSpan& s) noexcept {
  const std::size_t n = s.steps;
  const float* const c = s.controls;
  float* const out = s.output(0);
  switch (node.kind) {
    case UtilityKind::Performance: return;  // no controls: the caller's
    case UtilityKind::Mixer: {
      need(s.input_count >= 4 && s.control_count >= 4);
      const float *in0 = s.input_column(0), *in1 = s.input_column(1), *in2 = s.input_column(2),
                  *in3 = s.input_column(3);
      const Float4 g0 = splat(c[0]), g1 = splat(c[1]), g2 = splat(c[2]), g3 = splat(c[3]);
      // An unused port holds one value: its product is the same every step.
      if (s.input_uniform(2) && s.input_uniform(3)) {
        // The products are taken once but still added third and fourth, so the rounding matches
        // the general loop below.
        const Float4 k2 = splat(c[2] * in2[0]), k3 = splat(c[3] * in3[0]);
        by_four(n, [&](std::size_t t, auto w) {
          store(out + t, ((g0 * load(in0 + t, w) + g1 * load(in1 + t, w)) + k2) + k3, w);
        });
        return;
      }
      by_four(n, [&](std::size_t t, auto w) {
        store(out + t,
              ((g0 * load(in0 + t, w) + g1 * load(in1 + t, w)) + g2 * load(in2 + t, w)) + g3 * load(in3 + t, w),
              w);
      });
      return;
    }
    case UtilityKind::Vca: {
      need(s.control_count >= 3 && s.input_count >= 2);
      const float *in0 = s.input_column(0), *in1 = s.input_column(1);
      node.update_curve(c[2]);
      const Float4 level = splat(c[0]);
      if (s.input_uniform(1)) {
        // One control value: one gain for the span.
        const Float4 gain = splat(vca_gain(node, in1[0] + c[1]));
        by_four(n, [&](std::size_t t, auto w) { store(out + t, (load(in0 + t, w) * gain) * level, w); });
        return;
      }
      if (node.vca_curve == 0.0f) {
        const Float4 bias = splat(c[1]);
        by_four(n, [&](std::size_t t, auto w) {
          const Float4 gain = vca_linear_gain(load(in1 + t, w) + bias);
          store(out + t, (load(in0 + t, w) * gain) * level, w);
        });
        return;
      }
      // The curve costs an exponential: a control sum whose bits repeat the
      // last one's takes the last gain.
      std::uint32_t last = 0;
      float last_gain = 0.0f;
      // Marks last as holding a real sum; without it a first sum of +0.0, whose bits are 0, would
      // match the initial value. Comparing bits lets a repeated NaN reuse its gain as well. Sums
      // of 0.5, 0.5, 0.7 cost two evaluations.
      bool have = false;
      for (std::size_t t = 0; t < n; ++t) {
        const float a = in1[t] + c[1];
        const std::uint32_t a_bits = std::bit_cast<std::uint32_t>(a);
        if (!have || a_bits != last) {
          last_gain = vca_gain(node, a);
          last = a_bits;
          have = true;
        }
        out[t] = (in0[t] * last_gain) * c[0];
      }
      return;
    }
    case UtilityKind::Math: {
      need(s.control_count >= 2 && s.input_count >= 1);
      // Every operation but the absolute value reads input 1.
      need(node.operation == MathOperation::Absolute || s.input_count >= 2);
      switch (node.operation) {
        case MathOperation::Add: math_steady<MathOperation::Add>(s); return;
        case MathOperation::Subtract: math_steady<MathOperation::Subtract>(s); return;
        case MathOperation::Multiply: math_steady<MathOperation::Multiply>(s); return;
        case MathOperation::Minimum: math_steady<MathOperation::Minimum>(s); return;
        case MathOperation::Maximum: math_steady<MathOperation::Maximum>(s); return;
        case MathOperation::Absolute: math_steady<MathOperation::Absolute>(s); return;
        case MathOperation::Clamp: math_steady<MathOperation::Clamp>(s); return;
      }
      // An operation outside the set (make never binds one) gives 0.
      std::fill_n(out, n, 0.0f * c[0] + c[1]);
      return;
    }
    case UtilityKind::Constant:
      need(s.control_count >= 1);
      std::fill_n(out, n, c[0]);
      return;
    case UtilityKind::Output: {
      need(s.control_count >= 2 && s.input_count >= 2 && s.output_count >= 2);
      const float *in0 = s.input_column(0), *in1 = s.input_column(1);
      float* const right = s.output(1);
      const Float4 gain = splat(c[0]);
      const Float4 l = splat(std::sqrt(1.0f - c[1])), r = splat(std::sqrt(1.0f + c[1]));
      by_four(n, [&](std::size_t t, auto w) {
        store(out + t, (gain * load(in0 + t, w)) * l, w);
        store(right + t, (gain * load(in1 + t, w)) * r, w);
      });
      return;
    }
  }
}

// Controls that move step by step: the frame law per step, kind chosen once.
void utility_moving(UtilityNode& node, const NodeSpan& s) noexcept {
  const std::size_t n = s.steps;
  float* const out = s.output(0);
  switch (node.kind) {
    case UtilityKind::Performance: return;  // no controls: the caller's
    case UtilityKind::Mixer: {
      need(s.input_count >= 4 && s.control_count >= 4);
      const float *in0 = s.input_column(0), *in1 = s.input_column(1), *in2 = s.input_column(2),
                  *in3 = s.input_column(3);
      for (std::size_t t = 0; t < n; ++t) {
        const float* c = s.controls_at(t);
        out[t] = ((c[0] * in0[t] + c[1] * in1[t]) + c[2] * in2[t]) + c[3] * in3[t];
      }
      return;
    }
    case UtilityKind::Vca: {
      need(s.control_count >= 3 && s.input_count >= 2);
      const float *in0 = s.input_column(0), *in1 = s.input_column(1);
      for (std::size_t t = 0; t < n; ++t) {
        const float* c = s.controls_at(t);
        node.update_curve(c[2]);
        out[t] = (in0[t] * vca_gain(node, in1[t] + c[1])) * c[0];
      }
      return;
    }
    case UtilityKind::Math: {
      need(s.control_count >= 2 && s.input_count >= 1);
      need(node.operation == MathOperation::Absolute || s.input_count >= 2);
      const float* x = s.input_column(0);
      // The absolute value may come with a single port, so y points at x instead of asking for a
      // column that need not exist.
      const float* y = node.operation == MathOperation::Absolute ? x : s.input_column(1);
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
        const float* c = s.controls_at(t);
        out[t] = r * c[0] + c[1];
      }
      return;
    }
    case UtilityKind::Constant:
      need(s.control_count >= 1);
      for (std::size_t t = 0; t < n; ++t) out[t] = s.controls_at(t)[0];
      return;
    case UtilityKind::Output: {
      need(s.control_count >= 2 && s.input_count >= 2 && s.output_count >= 2);
      const float *in0 = s.input_column(0), *in1 = s.input_column(1);
      float* const right = s.output(1);
      for (std::size_t t = 0; t < n; ++t) {
        const float* c = s.controls_at(t);
        out[t] = (c[0] * in0[t]) * std::sqrt(1.0f - c[1]);
        right[t] = (c[0] * in1[t]) * std::sqrt(1.0f + c[1]);
      }
      return;
    }
  }
}

}  // namespace

void UtilityNode::render_span(const NodeSpan& s) noexcept {
  need(s.output_count >= 1);
  // Taken first because this kind reads the contexts and not the controls; both functions below
  // return for it without writing.
  if (kind == UtilityKind::Performance) {
    need(s.output_count >= 8);
    performance_columns(s);
  } else if (s.control_stride == 0) {
    utility_steady(*this, s);
  } else {
    utility_moving(*this, s);
  }
}

void UtilityNode::render_binary64(std::span<const double> inputs, std::span<const double> controls,
                                  const FrameContext& context, std::span<double> outputs) noexcept {
  utility_frame<double, double>(*this, inputs, controls, context.figures, outputs);
}
void UtilityNode::render_binary64_c32(std::span<const double> inputs, std::span<const float> controls,
                                      const FrameContext& context, std::span<double> outputs) noexcept {
  utility_frame<double, float>(*this, inputs, controls, context.figures, outputs);
}

namespace {
// Computed results in the wide paths pass through this or held_f64 before they are stored, in the
// lanes and in the odd last step alike. A new path has to do the same to agree with them.
inline Double2 held2(Double2 x) noexcept { return held_f64x2(x); }

inline Double2 splat2(double x) noexcept { return Double2{x, x}; }
// Steps t and t + 1 of a port column in two lanes, and back into two
// steps' outputs.
inline Double2 pair(const double* column, std::size_t t) noexcept {
  Double2 v;
  std::memcpy(&v, column + t, sizeof v);
  return v;
}
// Inputs are contiguous per port while outputs are grouped per step, so neighbouring steps lie
// stride doubles apart and each lane is written by itself.
inline void store_pair(double* out, std::size_t stride, std::size_t t, Double2 v) noexcept {
  out[t * stride] = v[0];
  out[(t + 1) * stride] = v[1];
}
// n = 5 calls lanes for t = 0 and 2, and one for t = 4. Both callables must state the same law,
// since the last step of an odd span takes the scalar one.
template <class Lanes, class One>
inline void by_two(std::size_t n, Lanes lanes, One one) noexcept {
  std::size_t t = 0;
  for (; t + 2 <= n; t += 2) lanes(t);
  if (t < n) one(t);
}

// One set of controls for the span: the mixer, the linear vca and the
// output two steps at a time in lanes, each lane the frame's operations in
// the frame's order. False for the other kinds and the curved vca.
template <class C>
bool utility_wide_steady(UtilityNode& node, const WideNodeSpan& s, const C* controls, std::size_t count) noexcept {
  const std::size_t ic = s.input_count, oc = s.output_count, os = s.output_stride, n = s.steps;
  const auto port = [&](std::size_t p) { return s.inputs + p * WideNodeSpan::kSteps; };
  const auto c = [&](std::size_t i) { return static_cast<double>(controls[i]); };
  double* const out = s.outputs;
  switch (node.kind) {
    case UtilityKind::Mixer: {
      // Returning false writes no output and hands the span to the loops in utility_wide_span.
      // Those stop on a missing port, and they clear the extra outputs that this path, which
      // writes one, does not.
      if (ic < 4 || count < 4 || oc != 1) return false;
      const double *x0 = port(0), *x1 = port(1), *x2 = port(2), *x3 = port(3);
      const double c0 = c(0), c1 = c(1), c2 = c(2), c3 = c(3);
      const Double2 g0 = splat2(c0), g1 = splat2(c1), g2 = splat2(c2), g3 = splat2(c3);
      by_two(
          n,
          [&](std::size_t t) {
            store_pair(out, os, t,
                       held2(((g0 * pair(x0, t) + g1 * pair(x1, t)) + g2 * pair(x2, t)) + g3 * pair(x3, t)));
          },
          [&](std::size_t t) { out[t * os] = held_f64(((c0 * x0[t] + c1 * x1[t]) + c2 * x2[t]) + c3 * x3[t]); });
      return true;
    }
    case UtilityKind::Vca: {
      // An empty span leaves before update_curve, so it does not change the node's curve.
      if (count < 3 || ic < 2 || oc != 1 || n == 0) return false;
      // The curve's frames re-read the same control: the update is done.
      node.update_curve(narrow_control(controls[2]));
      if (node.vca_curve != 0.0f) return false;
      const double *x0 = port(0), *x1 = port(1);
      const double level = c(0), bias = c(1);
      const Double2 levels = splat2(level), biases = splat2(bias), zero = {}, one = splat2(1.0),
                    inf = splat2(std::numeric_limits<double>::infinity());
      by_two(
          n,
          [&](std::size_t t) {
            // a > 0 and below +inf is the finite positive test.
            const Double2 a = pair(x1, t) + biases;
            const Double2 gain = ((a > zero) & (a < inf)) ? (a >= one ? one : a) : zero;
            store_pair(out, os, t, held2((pair(x0, t) * gain) * levels));
          },
          [&](std::size_t t) { out[t * os] = held_f64((x0[t] * vca_gain(node, x1[t] + bias)) * level); });
      return true;
    }
    case UtilityKind::Output: {
      if (count < 2 || ic < 2 || oc != 2) return false;
      const double *x0 = port(0), *x1 = port(1);
      const double gain = c(0), l = std::sqrt(1.0 - c(1)), r = std::sqrt(1.0 + c(1));
      const Double2 gains = splat2(gain), ls = splat2(l), rs = splat2(r);
      by_two(
          n,
          [&](std::size_t t) {
            store_pair(out, os, t, held2((gains * pair(x0, t)) * ls));
            store_pair(out + 1, os, t, held2((gains * pair(x1, t)) * rs));
          },
          [&](std::size_t t) {
            out[t * os] = held_f64((gain * x0[t]) * l);
            out[t * os + 1] = held_f64((gain * x1[t]) * r);
          });
      return true;
    }
    default:
      return false;
  }
}

// The frame law of each common kind in a loop of its own; outputs past the
// kind's stay cleared.
template <class C>
void utility_wide_span(UtilityNode& node, const WideNodeSpan& s, const C* controls, std::size_t stride,
                       std::size_t count) noexcept {
  const std::size_t ic = s.input_count, oc = s.output_count, os = s.output_stride, n = s.steps;
  const auto port = [&](std::size_t p) { return s.inputs + p * WideNodeSpan::kSteps; };
  double* const out = s.outputs;
  const auto clear_from = [&](std::size_t first) {
    for (std::size_t t = 0; t < n; ++t)
      for (std::size_t k = first; k < oc; ++k) out[t * os + k] = 0.0;
  };
  const auto c = [&](std::size_t t, std::size_t i) { return static_cast<double>(controls[t * stride + i]); };
  need(oc >= 1);
  // True means the whole span is written. On false no output has been stored, though the curve may
  // already be updated, which the vca loop below then finds unchanged.
  if (stride == 0 && utility_wide_steady(node, s, controls, count)) return;
  switch (node.kind) {
    case UtilityKind::Performance:
      need(oc >= 8);
      for (std::size_t t = 0; t < n; ++t) {
        const double* figures = s.contexts[t].figures.data();
        for (std::size_t i = 0; i < 8; i += 2) {
          Double2 x;
          std::memcpy(&x, figures + i, sizeof x);
          x = held2(x);
          std::memcpy(out + t * os + i, &x, sizeof x);
        }
      }
      clear_from(8);
      return;
    case UtilityKind::Mixer:
      need(ic >= 4 && count >= 4);
      for (std::size_t t = 0; t < n; ++t)
        out[t * os] =
            held_f64(((c(t, 0) * port(0)[t] + c(t, 1) * port(1)[t]) + c(t, 2) * port(2)[t]) + c(t, 3) * port(3)[t]);
      clear_from(1);
      return;
    case UtilityKind::Vca:
      need(count >= 3 && ic >= 2);
      for (std::size_t t = 0; t < n; ++t) {
        // Reads the raw control and not c(), so that a binary64 value goes through the range check
        // in narrow_control and a binary32 one is used as it stands.
        node.update_curve(narrow_control(controls[t * stride + 2]));
        out[t * os] = held_f64((port(0)[t] * vca_gain(node, port(1)[t] + c(t, 1))) * c(t, 0));
      }
      clear_from(1);
      return;
    case UtilityKind::Output:
      need(count >= 2 && ic >= 2 && oc >= 2);
      for (std::size_t t = 0; t < n; ++t) {
        out[t * os] = held_f64((c(t, 0) * port(0)[t]) * std::sqrt(1.0 - c(t, 1)));
        out[t * os + 1] = held_f64((c(t, 0) * port(1)[t]) * std::sqrt(1.0 + c(t, 1)));
      }
      clear_from(2);
      return;
    default:
      break;
  }
  // The remaining kinds, arithmetic and constant, go through the frame law one step at a time. It
  // wants a step's inputs side by side, so they are gathered into a local array, whose size bounds
  // the input count.
  need(ic <= NodeSpan::kPorts);
  std::array<double, NodeSpan::kPorts> step_in;
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t p = 0; p < ic; ++p) step_in[p] = port(p)[t];
    const std::span<const double> in(step_in.data(), ic);
    const std::span<double> out(s.outputs + t * s.output_stride, s.output_count);
    // The frame law writes out[0] alone for these kinds, so the others are cleared first.
    for (double& x : out) x = 0.0;
    utility_frame<double, C>(node, in, std::span<const C>(controls + t * stride, count), s.contexts[t].figures, out);
    for (double& x : out) x = held_f64(x);
  }
}
}  // namespace

void UtilityNode::render_binary64_span(const WideNodeSpan& span, const double* controls, std::size_t stride,
                                       std::size_t count) noexcept {
  utility_wide_span(*this, span, controls, stride, count);
}
void UtilityNode::render_binary64_span(const WideNodeSpan& span, const float* controls, std::size_t stride,
                                       std::size_t count) noexcept {
  utility_wide_span(*this, span, controls, stride, count);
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
  // Inputs 1, 3 and 2 are passed in that order, not in port order, each read as on at 0.5 and
  // above.
  return SlewNode::step(state, static_cast<double>(in[0]), in[1] >= S(0.5), in[3] >= S(0.5), in[2] >= S(0.5));
}

// Relies on the size checks in slew_step, which has run by the time its result arrives here as an
// argument. Output 0 is the scaled and shifted value, output 1 the bare one, and 2 to 4 are flags:
// a change of -0.1 gives 0, 1, 1.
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

// Plays one frame. The step count is c[1] and the pitch of step i is c[3 + i], so four steps need
// seven controls. A clocked node advances on rising edges of in[0]; otherwise a running phase
// advances it at c[0] steps per second, and c[2] is the part of a step during which the gate is
// high.
void StepSequencerNode::render(std::span<const float> in, std::span<const float> c, bool clocked,
                               float sample_rate, float& pitch, float& gate) noexcept {
  sync::ensure(c.size() >= (clocked ? 2u : 3u) && in.size() >= 2,
               "internal error: entered unreachable code: step sequencer port index");
  // Fewer than one step is outside the catalogue; it plays one step.
  std::uint32_t steps = sync::sat_cast<std::uint32_t>(c[1]);
  if (steps == 0) steps = 1;
  // The count can shrink between frames: index 6 with 4 steps becomes 2, which keeps the offset
  // read within the steps in use.
  index %= steps;
  auto offset = [&](std::uint32_t i) {
    sync::ensure(3 + static_cast<std::size_t>(i) < c.size(),
                 "internal error: entered unreachable code: step sequencer port index");
    return c[3 + i];
  };
  // Below 0.5 the phase and the stored clock level are left alone, so play resumes where it
  // stopped; the pitch stays on the current step.
  if (in[1] < 0.5f) {
    pitch = offset(index);
    gate = 0.0f;
    return;
  }
  const std::uint32_t next = index + 1 == steps ? 0 : index + 1;
  if (clocked) {
    const bool high = in[0] >= 0.5f;
    if (high && !clock_high) {
      // The first edge only starts the sequence, so from index 0 successive edges play 0, 1, 2 and
      // not 1, 2, 3.
      if (started) index = next;
      started = true;
    }
    clock_high = high;
    pitch = offset(index);
    gate = high ? 1.0f : 0.0f;
    return;
  }
  const double rate = static_cast<double>(sample_rate);
  // The phase runs from 0 to rate over a step. At 48000 Hz with c[0] = 4 a step takes 12000
  // frames, and c[2] = 0.25 holds the gate high for phases below 12000, the first 3000 frames.
  // Gate and pitch are taken before the phase moves, so a new step is heard from the following
  // frame.
  gate = (static_cast<double>(c[2]) * rate > phase && c[0] > 0.0f) ? 1.0f : 0.0f;
  pitch = offset(index);
  // Compensated summation: compensation carries the low bits lost in phase + y into the next
  // frame, so rounding does not build up over a long run. Its update needs the old phase, so phase
  // is assigned last, and the brackets must not be simplified away.
  const double y = static_cast<double>(c[0]) - compensation;
  const double t = phase + y;
  compensation = (t - phase) - y;
  phase = t;
  if (phase >= rate) {
    // Takes off one step's length and keeps the excess: with rate 10 and c[0] = 3 the phase goes
    // 0, 3, 6, 9, 12, and 2 is left for the next step.
    phase -= rate;
    index = next;
  }
}

}  // namespace corvina::synth
