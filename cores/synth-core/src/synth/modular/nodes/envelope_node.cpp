#include "synth/modular/nodes/envelope_node.hpp"

#include <bit>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {

std::array<float, 4> first_four(std::span<const float> controls) noexcept {
  sync::ensure(controls.size() >= 4, "index out of bounds: envelope controls");
  return {controls[0], controls[1], controls[2], controls[3]};
}

bool same_bits(const std::array<float, 4>& a, const std::array<float, 4>& b) noexcept {
  for (std::size_t i = 0; i < 4; ++i)
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  return true;
}

}  // namespace

EnvelopeNode EnvelopeNode::make(std::span<const float> controls, bool binary64, float sample_rate) noexcept {
  const std::array<float, 4> raw = first_four(controls);
  std::array<float, 4> sanitised = raw;
  return EnvelopeNode{VoiceEnvelope::make(sanitised, binary64, sample_rate), false, raw};
}

void EnvelopeNode::update_controls(std::span<const float> controls) noexcept {
  const std::array<float, 4> raw = first_four(controls);
  if (same_bits(raw, cached)) return;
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
  previous_gate = true;
}

void EnvelopeNode::reset() noexcept {
  envelope.reset();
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
  for (std::size_t t = 0; t < s.steps; ++t)
    out[t] = level_of(node, std::span<const float>(s.controls_at(t), s.control_count), update, s.input(0, t));
}

}  // namespace envelope_adapter

}  // namespace corvina::synth
