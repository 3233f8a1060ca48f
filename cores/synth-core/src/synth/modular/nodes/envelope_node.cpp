/*
 * Drives a voice envelope from a gate signal and scales its level by an output control. Both
 * render paths apply controls first, then compare the gate with previous_gate to choose the attack
 * or release stage, then ask the envelope for levels. The span path does the same work in runs
 * without a gate edge or control change, so its stage changes fall on the same steps as in the
 * sample path. previous_gate and cached carry over between calls.
 */
#include "synth/modular/nodes/envelope_node.hpp"

#include <cstring>

#include "sync/fatal.hpp"
#include "synth/modular/nodes/span_columns.hpp"

namespace corvina::synth {

namespace {

std::array<float, 4> first_four(std::span<const float> controls) noexcept {
  sync::ensure(controls.size() >= 4, "index out of bounds: envelope controls");
  return {controls[0], controls[1], controls[2], controls[3]};
}

// The first step from `from` on whose gate is not `gate`, four at a time.
std::size_t gate_run_end(const float* column, std::size_t from, std::size_t steps, bool gate) noexcept {
  typedef float f32x4 __attribute__((vector_size(16)));
  typedef std::int32_t i32x4 __attribute__((vector_size(16)));
  const f32x4 half = {0.5f, 0.5f, 0.5f, 0.5f};
  // A vector comparison gives -1 in true lanes and 0 in false ones, so the xor with this pattern
  // is non-zero just where the gate differs.
  const std::int32_t lane = gate ? -1 : 0;
  const i32x4 wanted = {lane, lane, lane, lane};
  std::size_t t = from;
  for (; t + 4 <= steps; t += 4) {
    f32x4 x;
    std::memcpy(&x, column + t, sizeof x);
    const i32x4 differs = (x >= half) ^ wanted;
    std::array<std::uint64_t, 2> halves;
    std::memcpy(halves.data(), &differs, sizeof differs);
    if ((halves[0] | halves[1]) != 0) break;
  }
  while (t < steps && (column[t] >= 0.5f) == gate) ++t;
  return t;
}

}  // namespace

EnvelopeNode EnvelopeNode::make(std::span<const float> controls, bool binary64, float sample_rate) noexcept {
  const std::array<float, 4> raw = first_four(controls);
  std::array<float, 4> sanitised = raw;
  // The cache holds the controls as they came in, not the copy given to the envelope, so
  // update_controls compares like with like.
  return EnvelopeNode{VoiceEnvelope::make(sanitised, binary64, sample_rate), false, raw};
}

void EnvelopeNode::update_controls(std::span<const float> controls) noexcept {
  const std::array<float, 4> raw = first_four(controls);
  // Comparing bits lets an unchanged NaN count as equal, where a float comparison would prepare
  // the law again on each call.
  if (span_columns::same_bits(raw.data(), cached.data(), 4)) return;
  std::array<float, 4> sanitised = raw;
  envelope.set_controls(sanitised);
  cached = raw;
}

void EnvelopeNode::copy_checkpoint(EnvelopeNode& d, const EnvelopeNode& s) noexcept {
  sync::ensure(d.envelope.binary64() == s.envelope.binary64(),
               "internal error: entered unreachable code: checkpoint envelope law is bound by its Program");
  d = s;
}

void EnvelopeNode::gate_on() noexcept {
  envelope.set_stage(EnvelopeStage::Attack);
  // Without this, a high gate on the next sample would count as a new edge and start the attack
  // again.
  previous_gate = true;
}

void EnvelopeNode::reset() noexcept {
  envelope.reset();
  // A gate that is already high after a reset counts as a rising edge and starts an attack.
  previous_gate = false;
}

namespace envelope_adapter {

namespace {
inline float level_of(EnvelopeNode& node, std::span<const float> controls, bool update, float gate_input) noexcept {
  if (update) node.update_controls(controls);
  const bool gate = gate_input >= 0.5f;
  if (gate && !node.previous_gate) {
    node.envelope.set_stage(EnvelopeStage::Attack);
  } else if (!gate && node.previous_gate && node.envelope.stage() != EnvelopeStage::Idle) {
    // An idle envelope is left idle on a falling gate, so it has no release to run.
    node.envelope.set_stage(EnvelopeStage::Release);
  }
  node.previous_gate = gate;
  return node.envelope.next_level() * controls[4];
}
}  // namespace

float render(EnvelopeNode& node, std::span<const float> controls, bool update, float gate_input) noexcept {
  sync::ensure(controls.size() >= 5, "index out of bounds: envelope controls");
  return level_of(node, controls, update, gate_input);
}

void render_span(EnvelopeNode& node, const NodeSpan& s, bool update) noexcept {
  sync::ensure(s.control_count >= 5, "index out of bounds: envelope controls");
  sync::ensure(s.input_count >= 1 && s.output_count >= 1,
               "internal error: entered unreachable code: envelope port index");
  float* out = s.output(0);
  const float* gate_column = s.input_column(0);
  const bool uniform_gate = s.input_uniform(0);
  // Runs of steps with no gate edge and, when updated, the same four
  // controls as the run's first step (re-reading those bits does nothing)
  // go through the envelope a run at a time.
  const bool moving_controls = update && s.control_stride != 0;
  // Whether the envelope stood still from the span's first step on.
  bool standing = false;
  std::size_t t = 0;
  while (t < s.steps) {
    const float* controls = s.controls_at(t);
    if (update) node.update_controls(std::span<const float>(controls, s.control_count));
    const bool gate = gate_column[t] >= 0.5f;
    if (gate && !node.previous_gate) {
      node.envelope.set_stage(EnvelopeStage::Attack);
    } else if (!gate && node.previous_gate && node.envelope.stage() != EnvelopeStage::Idle) {
      node.envelope.set_stage(EnvelopeStage::Release);
    }
    node.previous_gate = gate;
    // A run has at least one step, since step t has already set the stage.
    std::size_t end = t + 1;
    if (!moving_controls) end = uniform_gate ? s.steps : gate_run_end(gate_column, end, s.steps, gate);
    // With fixed controls the end is already known and this loop stops at once. With moving
    // controls it extends the run step by step, comparing just the first four because control 4
    // does not enter the envelope and is applied after the loop.
    while (end < s.steps && (uniform_gate || (gate_column[end] >= 0.5f) == gate) &&
           (!moving_controls || span_columns::same_bits(s.controls_at(end), controls, 4)))
      ++end;
    std::size_t steady_from = 0;
    node.envelope.next_levels(std::span<float>(out + t, end - t), steady_from);
    // Holds only if one run covered the whole span; a later run starts at t above 0 and clears it.
    standing = t == 0 && end == s.steps && steady_from == 0;
    t = end;
  }
  if (standing && s.control_stride == 0) {
    // One level times one control: the product is every step's.
    const float v = out[0] * s.controls[4];
    envelope_detail::fill(out, s.steps, v);
    span_columns::mark_one_value(s, 0, v);
    return;
  }
  span_columns::scale_by_control(s, 4, s.control_stride == 0, out);
}

}  // namespace envelope_adapter

}  // namespace corvina::synth
