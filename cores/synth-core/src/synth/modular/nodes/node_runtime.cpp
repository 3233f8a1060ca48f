/*
 * Renders one node of a voice's graph, a frame at a time or over a span of steps. The row's
 * control width and the node's variant together pick the path: binary64 signals with binary64
 * controls, binary64 signals with binary32 controls, or a binary32 step wrapped in narrowing and
 * widening. The frame path clears the outputs, runs the node and holds its results; the span path
 * makes the same choice once for the whole span and must end with what frame-by-frame rendering
 * gives. Only the checked frame path can report a failed sample, and it then leaves zeros. Node
 * state lives in the row and advances with each step, so steps must run in order.
 */
#include "synth/modular/nodes/node_runtime.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

#include "sync/fatal.hpp"
#include "synth/modular/nodes/contour_adapter.hpp"
#include "synth/modular/nodes/span_columns.hpp"

namespace corvina::synth {

namespace {

constexpr std::string_view kUnreachable = "internal error: entered unreachable code: ";

// Uses the enumerator's value as the index of the alternative in node.state, so the two orders
// must match. The pointer from get_if is dereferenced untested: call this only where the switch
// has already established the variant, since another alternative would give null.
template <NodeVariant V>
auto& state_of(NodeRuntime& node) noexcept {
  return *std::get_if<static_cast<std::size_t>(V)>(&node.state);
}

// Nodes that can run on binary64 inputs and binary64 controls. Each variant accepted here needs a
// case in wide_entry<double>, or the dispatch ends in unbuilt. An oscillator's answer depends on
// its state, so two oscillator rows may take different paths.
bool has_wide_entry(const NodeRuntime& node) noexcept {
  switch (node.variant()) {
    case NodeVariant::Oscillator:
      return std::get<0>(node.state).has_wide_entry();
    case NodeVariant::NativeFm64:
    case NodeVariant::WideLadderFilter:
    case NodeVariant::WideStateVariableFilter:
    case NodeVariant::Slew:
    case NodeVariant::WideValue:
    case NodeVariant::Utility:
    case NodeVariant::WideFunctionGenerator:
      return true;
    default:
      return false;
  }
}

// The narrower list for rows that hold only binary32 controls. The wide filters and the wide
// function generator are left out because wide_entry<float> has no render call for them.
// NativeFm64 is left out too, so such a row without binary64 controls goes to the binary32 step
// and stops there with a fatal error.
bool has_wide_signal_entry(const NodeRuntime& node) noexcept {
  switch (node.variant()) {
    case NodeVariant::Oscillator:
      return std::get<0>(node.state).has_wide_entry();
    case NodeVariant::Slew:
    case NodeVariant::WideValue:
    case NodeVariant::Utility:
      return true;
    default:
      return false;
  }
}

// Ends both variant switches. Being noreturn, it lets a case fall out of wide_entry's switch
// without a further return.
[[noreturn]] void unbuilt(NodeVariant) noexcept {
  sync::fatal("internal error: entered unreachable code: node kind is not part of this build");
}

// The binary32 switch: outputs are zero on entry.
void switch_f32(NodeStorageRow& row, std::span<const float> inputs, std::span<const float> controls,
                bool controls_changed, const FrameContext32& context, float sample_rate, bool clocked,
                std::span<float> outputs) noexcept {
  NodeRuntime& node = row.node;
  const NodeVariant v = node.variant();
  switch (v) {
    case NodeVariant::Oscillator:
      // Single-output nodes return a value that is stored in outputs[0], so the port is checked
      // before the write. Nodes that take the whole output span get no such check here.
      sync::ensure(!outputs.empty(), "internal error: entered unreachable code: oscillator output index");
      outputs[0] = state_of<NodeVariant::Oscillator>(node).frame_f32(inputs, controls);
      return;
    case NodeVariant::Lfo: {
      sync::ensure(controls.size() >= 3, "internal error: entered unreachable code: lfo control index");
      sync::ensure(!outputs.empty(), "internal error: entered unreachable code: lfo output index");
      // Control 0 goes to the oscillator itself, control 1 scales its sample and control 2 shifts
      // it. A sample of 0.5 with scale 2 and shift 1 gives 0.5 * 2 + 1 = 2.
      const float value = state_of<NodeVariant::Lfo>(node).sample(controls[0]);
      outputs[0] = value * controls[1] + controls[2];
      return;
    }
    case NodeVariant::WhiteNoise:
      sync::ensure(!controls.empty() && !outputs.empty(), "internal error: entered unreachable code: noise port index");
      outputs[0] = state_of<NodeVariant::WhiteNoise>(node).step(controls[0]);
      return;
    case NodeVariant::ShapedNoise:
      state_of<NodeVariant::ShapedNoise>(node).render(inputs, controls, outputs);
      return;
    case NodeVariant::Wavefolder:
      state_of<NodeVariant::Wavefolder>(node).render(inputs, controls, outputs);
      return;
    case NodeVariant::FmOperatorSource:
      sync::ensure(!outputs.empty(), "internal error: entered unreachable code: fm operator output index");
      outputs[0] = state_of<NodeVariant::FmOperatorSource>(node).render_sample(inputs, controls);
      return;
    case NodeVariant::CombResonator:
      state_of<NodeVariant::CombResonator>(node).render(inputs, controls, outputs);
      return;
    case NodeVariant::Unison:
      state_of<NodeVariant::Unison>(node).render(inputs, controls, outputs);
      return;
    case NodeVariant::SyncOscillator:
      state_of<NodeVariant::SyncOscillator>(node).render(inputs, controls, outputs);
      return;
    case NodeVariant::MultiWaveOscillator:
      state_of<NodeVariant::MultiWaveOscillator>(node).render(inputs, controls, outputs);
      return;
    case NodeVariant::Filter:
      sync::ensure(!outputs.empty(), "internal error: entered unreachable code: filter node port index");
      outputs[0] = state_of<NodeVariant::Filter>(node).process_sample(controls, inputs, context.note);
      return;
    case NodeVariant::LadderFilter:
      state_of<NodeVariant::LadderFilter>(node).render(controls, inputs, context.note, outputs);
      return;
    // Writes nothing, so the node's outputs stay at the zeros the caller put there.
    case NodeVariant::UnitDelay:
      return;
    case NodeVariant::SampleHold:
      state_of<NodeVariant::SampleHold>(node).render(inputs, outputs);
      return;
    case NodeVariant::SampleHoldBank:
      state_of<NodeVariant::SampleHoldBank>(node).render(inputs, controls, outputs);
      return;
    case NodeVariant::Slew:
      slew_frame::render(state_of<NodeVariant::Slew>(node), inputs, controls, outputs);
      return;
    case NodeVariant::SequentialSwitch:
      state_of<NodeVariant::SequentialSwitch>(node).render(inputs, controls, outputs);
      return;
    case NodeVariant::Utility:
      state_of<NodeVariant::Utility>(node).render(inputs, controls, context, outputs);
      return;
    case NodeVariant::ControlSequencer:
      state_of<NodeVariant::ControlSequencer>(node).render(inputs, controls, outputs);
      return;
    case NodeVariant::FunctionGenerator:
      state_of<NodeVariant::FunctionGenerator>(node).render(inputs, controls, outputs);
      return;
    case NodeVariant::TriggerDelay:
      state_of<NodeVariant::TriggerDelay>(node).render(inputs, controls, outputs);
      return;
    case NodeVariant::SamplePlayer:
      state_of<NodeVariant::SamplePlayer>(node).render(inputs, controls, outputs);
      return;
    case NodeVariant::Granular:
      state_of<NodeVariant::Granular>(node).render(inputs, controls, outputs);
      return;
    // The one node here that reads the clocked flag. It also writes two separate output ports,
    // hence the check for at least two.
    case NodeVariant::StepSequencer:
      sync::ensure(outputs.size() >= 2, "internal error: entered unreachable code: step sequencer port index");
      state_of<NodeVariant::StepSequencer>(node).render(inputs, controls, clocked, sample_rate, outputs[0],
                                                        outputs[1]);
      return;
    case NodeVariant::WavetableSource:
      sync::ensure(!outputs.empty(), "internal error: entered unreachable code: wavetable output index");
      outputs[0] = state_of<NodeVariant::WavetableSource>(node).render_sample(inputs, controls);
      return;
    case NodeVariant::StateVariableFilter:
      // The count must match exactly, not merely suffice: a row with more controls than the node
      // expects is refused as well as one with fewer.
      sync::ensure(controls.size() == 8, "compiled node control storage matches its catalog");
      state_of<NodeVariant::StateVariableFilter>(node).render(controls, inputs, context.note, outputs);
      return;
    case NodeVariant::FilterBank:
      sync::ensure(controls.size() == 34, "compiled node control storage matches its catalog");
      state_of<NodeVariant::FilterBank>(node).render(controls, inputs, context.note, outputs);
      return;
    case NodeVariant::Envelope:
      sync::ensure(!inputs.empty() && !outputs.empty(), "internal error: entered unreachable code: envelope port index");
      // The envelope node re-reads its controls only when modulated; plain
      // control changes reach it through the voice's parameter targets.
      outputs[0] = envelope_adapter::render(state_of<NodeVariant::Envelope>(node), controls, row.overlay != nullptr,
                                            inputs[0]);
      return;
    // This node, the spectral morph and the contour envelope are the ones handed controls_changed.
    // A caller that changes their controls without raising the flag gives them no other sign of it
    // through this call.
    case NodeVariant::Additive:
      sync::ensure(!outputs.empty(), "internal error: entered unreachable code: additive output index");
      outputs[0] = partial_adapter::render(state_of<NodeVariant::Additive>(node), inputs, controls, controls_changed,
                                           sample_rate);
      return;
    case NodeVariant::SpectralMorph:
      sync::ensure(!outputs.empty(), "internal error: entered unreachable code: spectral morph output index");
      outputs[0] = spectral_adapter::render(state_of<NodeVariant::SpectralMorph>(node), inputs, controls,
                                            controls_changed, sample_rate);
      return;
    case NodeVariant::ContourEnvelope:
      sync::ensure(!inputs.empty() && !outputs.empty(), "internal error: entered unreachable code: contour port index");
      outputs[0] = contour_adapter::render(state_of<NodeVariant::ContourEnvelope>(node), controls, controls_changed,
                                           inputs[0]);
      return;
    case NodeVariant::MusicalClock:
      // The clock dereferences the transport, so a null one is fatal here. Narrowing a context
      // copies the pointer unchanged, so a caller on the binary64 path must supply it too.
      sync::ensure(context.transport != nullptr, "compiled transport");
      state_of<NodeVariant::MusicalClock>(node).render(*context.transport, controls, outputs);
      return;
    // The variants from here down have no binary32 step. The filters, the FM node and the function
    // generator arrive when their row lacks binary64 controls. A WideValue row is accepted by both
    // width tests in dispatch_frame, so it can only arrive through a direct call to
    // render_frame_checked.
    case NodeVariant::NativeFm64:
      sync::fatal("internal error: entered unreachable code: native FM requires the validated wide entry");
    case NodeVariant::WideLadderFilter:
    case NodeVariant::WideStateVariableFilter:
      sync::fatal("internal error: entered unreachable code: native wide filter cannot enter binary32 dispatcher");
    case NodeVariant::WideValue:
      sync::fatal("internal error: entered unreachable code: wide value state requires precise signal dispatch");
    case NodeVariant::WideFunctionGenerator:
      sync::fatal("internal error: entered unreachable code: native function cannot enter binary32 dispatcher");
    default:
      unbuilt(v);
  }
}

// C is the element type of the controls; the signals are binary64 either way. Outputs are expected
// to be cleared on entry and are held by the caller afterwards.
template <class C>
void wide_entry(NodeRuntime& node, std::span<const double> inputs, std::span<const C> controls,
                const FrameContext& context, std::span<double> outputs) noexcept {
  switch (node.variant()) {
    case NodeVariant::Oscillator:
      sync::ensure(!outputs.empty(), "internal error: entered unreachable code: oscillator output index");
      outputs[0] = state_of<NodeVariant::Oscillator>(node).frame_f64(inputs, controls);
      return;
    case NodeVariant::WideLadderFilter:
      // These nodes take binary64 controls only. In the float instantiation the branch is
      // discarded, the case breaks out of the switch and unbuilt stops the program, which is why
      // has_wide_signal_entry must not list them.
      if constexpr (std::is_same_v<C, double>) {
        state_of<NodeVariant::WideLadderFilter>(node).render_wide(controls, inputs, context.note, outputs);
        return;
      }
      break;
    case NodeVariant::WideStateVariableFilter:
      if constexpr (std::is_same_v<C, double>) {
        state_of<NodeVariant::WideStateVariableFilter>(node).render_wide(controls, inputs, context.note, outputs);
        return;
      }
      break;
    case NodeVariant::WideFunctionGenerator:
      if constexpr (std::is_same_v<C, double>) {
        state_of<NodeVariant::WideFunctionGenerator>(node).render(inputs, controls, outputs);
        return;
      }
      break;
    case NodeVariant::NativeFm64:
      sync::ensure(!outputs.empty(), "internal error: entered unreachable code: native FM output index");
      outputs[0] = state_of<NodeVariant::NativeFm64>(node).render_sample(inputs, controls);
      return;
    case NodeVariant::Slew:
      // Both control widths are supported, each through its own function, so the controls are
      // passed on at the width the row stores and are not converted here.
      if constexpr (std::is_same_v<C, double>) slew_frame::render_binary64(state_of<NodeVariant::Slew>(node), inputs, controls, outputs);
      else slew_frame::render_binary64_c32(state_of<NodeVariant::Slew>(node), inputs, controls, outputs);
      return;
    case NodeVariant::WideValue:
      if constexpr (std::is_same_v<C, double>) state_of<NodeVariant::WideValue>(node).render(inputs, controls, outputs);
      else state_of<NodeVariant::WideValue>(node).render_c32(inputs, controls, outputs);
      return;
    case NodeVariant::Utility:
      if constexpr (std::is_same_v<C, double>) {
        state_of<NodeVariant::Utility>(node).render_binary64(inputs, controls, context, outputs);
      } else {
        state_of<NodeVariant::Utility>(node).render_binary64_c32(inputs, controls, context, outputs);
      }
      return;
    default:
      break;
  }
  unbuilt(node.variant());
}

// Rounds the note and the eight figures to binary32 and shares the transport pointer.
// narrow_contexts does the same for many contexts; a change to one must be made in the other, or
// spans and single frames would see different values.
FrameContext32 narrow(const FrameContext& context) noexcept {
  FrameContext32 c{context.transport, {}, static_cast<float>(context.note)};
  for (std::size_t i = 0; i < 8; ++i) c.figures[i] = static_cast<float>(context.figures[i]);
  return c;
}

}  // namespace

// Holds each value in place. hold_and_widen applies the four-lane form of the same rule, so both
// must treat a value alike.
void sanitize_outputs_f32(std::span<float> outputs) noexcept {
  for (float& x : outputs) x = span_columns::held(x);
}

void sanitize_outputs_f64(std::span<double> outputs) noexcept {
  for (double& x : outputs) x = held_f64(x);
}

FrameResult render_frame_checked(NodeStorageRow& row, std::span<const float> inputs, bool controls_changed,
                                 const FrameContext32& context, float sample_rate, bool clocked,
                                 std::span<float> outputs, CheckedResources* checked_resources) noexcept {
  // Cleared first, as the binary64 dispatch does: a node whose checked
  // sample fails leaves zeros, not its last step's values.
  for (float& x : outputs) x = 0.0f;
  // Only a wavetable whose law is Moment20 leaves the common path. Other wavetables, like the
  // other variants, go on to switch_f32 and their result is always a success.
  if (row.node.variant() == NodeVariant::WavetableSource) {
    WavetableNode& wavetable = state_of<NodeVariant::WavetableSource>(row.node);
    if (wavetable.law() == PhaseSourceLaw::Moment20) {
      // The resources may be null for a node that takes the common path; only this law needs them,
      // and without them rendering cannot go on.
      if (checked_resources == nullptr)
        sync::fatal("internal error: entered unreachable code: Moment20 uses checked graph rendering");
      sync::ensure(!outputs.empty(), "internal error: entered unreachable code: wavetable output index");
      const MomentOutcome outcome = MomentSource::render_checked(wavetable, inputs, row.controls32, *checked_resources);
      // Returns before anything is written, so the zeros set at the top are what the caller reads
      // along with the error.
      if (outcome.code != kMomentRendered) return std::unexpected(CheckedSourceError{0, outcome.code});
      outputs[0] = outcome.value;
      // One value is enough to hold: the remaining outputs are still the zeros written at the
      // start.
      sanitize_outputs_f32(outputs.first(1));
      return {};
    }
  }
  switch_f32(row, inputs, row.controls32, controls_changed, context, sample_rate, clocked, outputs);
  sanitize_outputs_f32(outputs);
  return {};
}

namespace {

// Clears the outputs, then renders through the node's binary64 entry, its
// wide-signal entry, or else its binary32 step `render32` over narrowed
// inputs and context with the outputs widened back; they leave sanitised.
template <class Render32>
void dispatch_frame(NodeStorageRow& row, std::span<const double> inputs, const FrameContext& context,
                    std::span<double> outputs, std::span<float> input_scratch, std::span<float> output_scratch,
                    const Render32& render32) noexcept {
  // Cleared on the binary64 paths' behalf, since a node may leave ports unwritten. The adapted
  // path overwrites every output from its scratch below.
  for (double& x : outputs) x = 0.0;
  // The control width is tested together with the node's ability. A row with binary64 controls
  // whose node has no wide entry, such as a Filter, takes the last branch and is rendered from its
  // binary32 controls, so those must be kept current as well.
  if (row.has_controls64() && has_wide_entry(row.node)) {
    wide_entry<double>(row.node, inputs, row.controls64, context, outputs);
  } else if (!row.has_controls64() && has_wide_signal_entry(row.node)) {
    wide_entry<float>(row.node, inputs, row.controls32, context, outputs);
  } else {
    // The scratch may be larger than this node needs, since it is cut down to the node's port
    // counts. Too small a scratch is fatal rather than truncated.
    sync::ensure(input_scratch.size() >= inputs.size(), "compiled adapter input span");
    sync::ensure(output_scratch.size() >= outputs.size(), "compiled adapter output span");
    const std::span<float> in32 = input_scratch.first(inputs.size());
    const std::span<float> out32 = output_scratch.first(outputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) in32[i] = static_cast<float>(inputs[i]);
    render32(std::span<const float>(in32), out32, narrow(context));
    for (std::size_t i = 0; i < outputs.size(); ++i) outputs[i] = static_cast<double>(out32[i]);
  }
  sanitize_outputs_f64(outputs);
}

}  // namespace

void render_frame_ordinary(NodeStorageRow& row, std::span<const double> inputs, bool controls_changed,
                           const FrameContext& context, float sample_rate, bool clocked, std::span<double> outputs,
                           std::span<float> input_scratch, std::span<float> output_scratch) noexcept {
  dispatch_frame(row, inputs, context, outputs, input_scratch, output_scratch,
                 [&](std::span<const float> in32, std::span<float> out32, const FrameContext32& context32) {
                   // The scratch still holds what an earlier step left in it, and switch_f32
                   // relies on zeroed outputs: without this a UnitDelay would emit those old
                   // values.
                   for (float& x : out32) x = 0.0f;
                   switch_f32(row, in32, row.controls32, controls_changed, context32, sample_rate, clocked, out32);
                   sanitize_outputs_f32(out32);
                 });
}

FrameResult render_frame(NodeStorageRow& row, std::span<const double> inputs, bool controls_changed,
                         const FrameContext& context, float sample_rate, bool clocked, std::span<double> outputs,
                         std::span<float> input_scratch, std::span<float> output_scratch,
                         CheckedResources* checked_resources, bool checked) noexcept {
  // Without checking there is no error to return, so the resources are not used and the result is
  // success.
  if (!checked) {
    render_frame_ordinary(row, inputs, controls_changed, context, sample_rate, clocked, outputs, input_scratch,
                          output_scratch);
    return {};
  }
  // A failed checked step has cleared its binary32 outputs, so the node
  // leaves zeros.
  FrameResult result{};
  // The lambda runs only on the adapted path. A node taking a wide entry never touches result,
  // which then keeps its initial success value.
  dispatch_frame(row, inputs, context, outputs, input_scratch, output_scratch,
                 [&](std::span<const float> in32, std::span<float> out32, const FrameContext32& context32) {
                   result = render_frame_checked(row, in32, controls_changed, context32, sample_rate, clocked, out32,
                                                 checked_resources);
                 });
  return result;
}

}  // namespace corvina::synth

// ---- spans of binary64 steps

namespace corvina::synth {

namespace {

// Which of the dispatch's three entries a row takes, as dispatch_frame
// chooses.
enum class Entry : std::uint8_t { Wide64, Wide32, Adapted };
// Repeats the two tests of dispatch_frame and must change with them. A Slew row is Wide64 with
// binary64 controls and Wide32 without; a Filter row is Adapted in both cases.
Entry entry_of(const NodeStorageRow& row) noexcept {
  if (row.has_controls64() && has_wide_entry(row.node)) return Entry::Wide64;
  if (!row.has_controls64() && has_wide_signal_entry(row.node)) return Entry::Wide32;
  return Entry::Adapted;
}

// The adapted binary32 nodes whose frame reads neither the controls-changed
// flag nor the clock and whose span kernel gives its bits.
bool has_binary32_span(const NodeRuntime& node) noexcept {
  // Each variant accepted here needs a case in adapted_span, or a span of it is fatal. Wavetables
  // are absent, so those with the checked law are rendered frame by frame, where a failure can be
  // returned.
  switch (node.variant()) {
    case NodeVariant::Oscillator:
    case NodeVariant::Filter:
    case NodeVariant::Envelope:
      return true;
    default:
      return false;
  }
}

// Finds the controls for step t. Stride 0 means they do not change over the span: the row's own
// are used and copies is not read. Otherwise each step has its own set, so with stride 8 step 3
// starts at copies + 24. The length comes from own in both cases.
template <class C>
std::span<const C> controls_at(const std::vector<C>& own, const C* copies, std::size_t stride,
                               std::size_t t) noexcept {
  if (stride == 0) return own;
  return std::span<const C>(copies + t * stride, own.size());
}

// Every step through the wide entry, as dispatch_frame runs it.
template <class C>
void wide_steps(NodeStorageRow& row, const WideNodeSpan& s, const std::vector<C>& own, const C* copies,
                std::size_t stride) noexcept {
  // Utility takes the whole span in one call. The clearing and holding done around each step below
  // are not applied to it here, so its span method has to account for them.
  if (row.node.variant() == NodeVariant::Utility) {
    state_of<NodeVariant::Utility>(row.node).render_binary64_span(s, stride == 0 ? own.data() : copies, stride,
                                                                  own.size());
    return;
  }
  sync::ensure(s.input_count <= NodeSpan::kPorts, "index out of bounds: node span");
  std::array<double, NodeSpan::kPorts> step_in;
  for (std::size_t t = 0; t < s.steps; ++t) {
    // Inputs are stored as one column per port, kSteps apart, while the node wants one row per
    // step. For step 5, port 2 is read at 2 * kSteps + 5. Outputs already lie in rows: with an
    // output stride of 4, step 5 writes from index 20.
    for (std::size_t p = 0; p < s.input_count; ++p) step_in[p] = s.inputs[p * NodeSpan::kSteps + t];
    const std::span<const double> in(step_in.data(), s.input_count);
    const std::span<double> out(s.outputs + t * s.output_stride, s.output_count);
    for (double& x : out) x = 0.0;
    wide_entry<C>(row.node, in, controls_at(own, copies, stride, t), s.contexts[t], out);
    for (double& x : out) x = held_f64(x);
  }
}

using span_columns::Float4;
using span_columns::held4;
using Double4 = double __attribute__((vector_size(32)));

// The dispatch's narrowing of a column, four values at a time: each lane
// rounds as the scalar conversion does.
void narrow_column(const double* wide, float* column, std::size_t steps) noexcept {
  // Ten steps run as two blocks of four and then two scalar conversions. Going through memcpy
  // means neither pointer needs vector alignment.
  std::size_t t = 0;
  for (; t + 4 <= steps; t += 4) {
    Double4 x;
    std::memcpy(&x, wide + t, sizeof x);
    const Float4 y = __builtin_convertvector(x, Float4);
    std::memcpy(column + t, &y, sizeof y);
  }
  for (; t < steps; ++t) column[t] = static_cast<float>(wide[t]);
}

// A kernel's output column held as sanitize_outputs_f32 holds it, then
// widened into step t's slot at outputs[t * stride].
void hold_and_widen(float* column, std::size_t steps, double* outputs, std::size_t stride) noexcept {
  // The held values are also written back into the column, because adapted_span later copies its
  // last step to the output scratch. With stride 3, the block at t = 4 fills outputs 12, 15, 18
  // and 21.
  std::size_t t = 0;
  for (; t + 4 <= steps; t += 4) {
    Float4 x;
    std::memcpy(&x, column + t, sizeof x);
    x = held4(x);
    std::memcpy(column + t, &x, sizeof x);
    const Double4 y = __builtin_convertvector(x, Double4);
    for (std::size_t j = 0; j < 4; ++j) outputs[(t + j) * stride] = y[j];
  }
  sanitize_outputs_f32(std::span<float>(column + t, steps - t));
  for (; t < steps; ++t) outputs[t * stride] = static_cast<double>(column[t]);
}

// The binary32 span kernel over narrowed columns, its outputs held as the
// binary32 frame holds them and widened back.
void adapted_span(NodeStorageRow& row, const WideNodeSpan& s, std::span<float> input_scratch,
                  std::span<float> output_scratch) noexcept {
  constexpr std::size_t kSteps = NodeSpan::kSteps;
  const std::size_t ic = s.input_count, oc = s.output_count, steps = s.steps;
  // Bounds the two stack blocks below: each has room for kPorts columns of kSteps values, and one
  // column too many or too long would run past them or into its neighbour.
  sync::ensure(ic <= NodeSpan::kPorts && oc <= NodeSpan::kPorts && steps <= kSteps, "index out of bounds: node span");
  sync::ensure(input_scratch.size() >= ic, "compiled adapter input span");
  sync::ensure(output_scratch.size() >= oc, "compiled adapter output span");
  alignas(32) std::array<float, NodeSpan::kPorts * kSteps> in32;
  alignas(32) std::array<float, NodeSpan::kPorts * kSteps> out32;
  std::uint32_t uniform = 0;
  for (std::size_t p = 0; p < ic; ++p) {
    float* const col = in32.data() + p * kSteps;
    const double* const wide = s.inputs + p * kSteps;
    narrow_column(wide, col, steps);
    // Bit p tells the kernel that port p is constant over the span. Comparing the column with
    // itself shifted by one step shows each value equal to the one before it, hence all equal. It
    // is done after narrowing, so different binary64 values that round to one binary32 value count
    // as constant. The steps <= 1 test comes first so that steps - 1 cannot wrap at zero.
    if (steps <= 1 || span_columns::same_bits(col + 1, col, steps - 1)) uniform |= 1u << p;
  }
  // Every kernel here writes output 0 on every step; the rest stay cleared.
  for (std::size_t k = 1; k < oc; ++k) std::fill_n(out32.data() + k * kSteps, steps, 0.0f);
  // The span points into this function's stack blocks, so a kernel may use it only during the
  // call.
  NodeSpan span;
  span.set_input_block(in32.data(), ic);
  span.uniform_inputs = uniform;
  // As in controls_at, stride 0 selects the row's own controls. The contexts must already be in
  // binary32 form, since nothing here narrows them.
  span.controls = s.stride32 == 0 ? row.controls32.data() : s.controls32;
  span.control_stride = s.stride32;
  span.control_count = row.controls32.size();
  span.contexts = s.contexts32;
  span.outputs = out32.data();
  span.output_count = oc;
  span.steps = steps;
  switch (row.node.variant()) {
    case NodeVariant::Oscillator:
      sync::ensure(oc >= 1, "internal error: entered unreachable code: oscillator output index");
      state_of<NodeVariant::Oscillator>(row.node).render_span(span);
      break;
    case NodeVariant::Filter:
      sync::ensure(oc >= 1, "internal error: entered unreachable code: filter node port index");
      state_of<NodeVariant::Filter>(row.node).render_span(span);
      break;
    case NodeVariant::Envelope:
      sync::ensure(ic >= 1 && oc >= 1, "internal error: entered unreachable code: envelope port index");
      // Passes the same modulation test as the single-frame case, so the envelope decides alike in
      // both whether to re-read its controls.
      envelope_adapter::render_span(state_of<NodeVariant::Envelope>(row.node), span, row.overlay != nullptr);
      break;
    default:
      sync::fatal("internal error: entered unreachable code: node has no binary64 span form");
  }
  // Turns the kernel's columns into the caller's rows. With an output stride of 3, output 1 of
  // step 2 lands at 1 + 2 * 3 = 7.
  for (std::size_t k = 0; k < oc; ++k) {
    float* const col = out32.data() + k * kSteps;
    hold_and_widen(col, steps, s.outputs + k, s.output_stride);
  }
  // An empty span leaves the scratch as it was; steps - 1 would wrap below.
  if (steps == 0) return;
  // Leaves in the scratch what dispatch_frame would after the last step: its narrowed inputs and
  // its held outputs. Code reading the scratch afterwards sees the same values whichever way the
  // steps were run.
  for (std::size_t p = 0; p < ic; ++p) input_scratch[p] = in32[p * kSteps + steps - 1];
  for (std::size_t k = 0; k < oc; ++k) output_scratch[k] = out32[k * kSteps + steps - 1];
}

}  // namespace

void narrow_contexts(std::span<const FrameContext> contexts, FrameContext32* narrowed) noexcept {
  // narrow's conversions two figures at a time: each lane rounds as the
  // scalar conversion does.
  using Double2 = double __attribute__((vector_size(16)));
  using Float2 = float __attribute__((vector_size(8)));
  for (std::size_t t = 0; t < contexts.size(); ++t) {
    const FrameContext& context = contexts[t];
    // Starts each object's life in place, so narrowed may point to raw storage, but it must have
    // room for one FrameContext32 per context.
    FrameContext32* const c = std::construct_at(narrowed + t);
    c->transport = context.transport;
    c->note = static_cast<float>(context.note);
    // Four pairs cover the eight figures, at i = 0, 2, 4 and 6.
    for (std::size_t i = 0; i < 8; i += 2) {
      Double2 x;
      std::memcpy(&x, context.figures.data() + i, sizeof x);
      const Float2 y = __builtin_convertvector(x, Float2);
      std::memcpy(c->figures.data() + i, &y, sizeof y);
    }
  }
}

// To be asked before render_span_ordinary, which treats a false answer as fatal. The port limit
// also covers the wide entries, because wide_steps gathers a step's inputs in an array of kPorts
// values. A row refused here can still be rendered frame by frame.
bool has_span_form(const NodeStorageRow& row, std::size_t inputs, std::size_t outputs) noexcept {
  if (inputs > NodeSpan::kPorts || outputs > NodeSpan::kPorts) return false;
  return entry_of(row) != Entry::Adapted || has_binary32_span(row.node);
}

// Which span fields are read depends on the entry: the adapted one takes contexts32 and the
// stepwise wide ones take contexts. Only the adapted entry uses the two scratch spans; the wide
// ones leave them untouched. No result is returned, so this serves unchecked rendering.
void render_span_ordinary(NodeStorageRow& row, const WideNodeSpan& span, std::span<float> input_scratch,
                          std::span<float> output_scratch) noexcept {
  sync::ensure(has_span_form(row, span.input_count, span.output_count),
               "internal error: entered unreachable code: node has no binary64 span form");
  switch (entry_of(row)) {
    case Entry::Wide64: wide_steps<double>(row, span, row.controls64, span.controls64, span.stride64); return;
    case Entry::Wide32: wide_steps<float>(row, span, row.controls32, span.controls32, span.stride32); return;
    case Entry::Adapted: adapted_span(row, span, input_scratch, output_scratch); return;
  }
}

}  // namespace corvina::synth
