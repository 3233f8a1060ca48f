#pragma once
// The envelope node: the voice envelope driven by a gate input, with the
// node's four ADSR controls cached bit for bit so that its law is prepared
// again only when they change. The law (binary64 or binary32) is fixed when
// the node is built. Construction on the control thread; the rest: audio
// thread; no alloc, no lock.
#include <array>
#include <span>

#include "synth/envelope/voice_envelope.hpp"
#include "synth/modular/nodes/node_span.hpp"

namespace corvina::synth {

struct EnvelopeNode {
  VoiceEnvelope envelope;
  bool previous_gate = false;
  std::array<float, 4> cached{};  // attack, decay, sustain, release as last applied

  // At least four controls (fatal otherwise); `binary64` selects the
  // binary64 envelope law.
  static EnvelopeNode make(std::span<const float> controls, bool binary64, float sample_rate) noexcept;
  // Re-prepares the law when controls 0..3 differ bit for bit from the cache.
  void update_controls(std::span<const float> controls) noexcept;
  // Both must use the same law (fatal otherwise).
  static void copy_checkpoint(EnvelopeNode& destination, const EnvelopeNode& source) noexcept;
  // Note start and reset of the voice.
  void gate_on() noexcept;
  void reset() noexcept;
};

namespace envelope_adapter {
// One sample: controls first when `update` (the row has a modulation
// overlay), then the gate edges of `gate_input` ≥ 0.5, then level × control
// 4 ("Output level"). Fewer than five controls is fatal.
float render(EnvelopeNode& node, std::span<const float> controls, bool update, float gate_input) noexcept;
// render for every step of a span: the gate is input column 0, the levels
// go to output column 0.
void render_span(EnvelopeNode& node, const NodeSpan& span, bool update) noexcept;
}  // namespace envelope_adapter

}  // namespace corvina::synth
