/*
 * Drives a contour envelope from a flat parameter list and a gate level. A render call applies
 * changed controls first, then handles the gate edge and takes one step, so new settings already
 * count for that step. The envelope's previous_gate links the calls: it decides what counts as an
 * edge, and a note start sets it.
 */
#include "synth/modular/nodes/contour_adapter.hpp"

#include "sync/fatal.hpp"

namespace corvina::synth::contour_adapter {

bool controls_differ(const ContourControls& held, std::span<const float> p) noexcept {
  sync::ensure(p.size() >= 9, "index out of bounds: contour envelope parameters");
  const float held_values[9] = {held.delay_ms,         held.attack_ms,       held.hold_ms,
                                held.decay_ms,         held.sustain,         held.release_ms,
                                held.attack_curvature, held.decay_curvature, held.release_curvature};
  for (std::size_t i = 0; i < 9; ++i)
    if (!(p[i] == held_values[i])) return true;
  return false;
}

void gate_and_step(ContourEnvelope& envelope, bool gate, bool reset_level, StageCoefficientCache* cache) noexcept {
  if (gate && !envelope.previous_gate) envelope.gate_on(reset_level, cache);
  else if (!gate && envelope.previous_gate) envelope.gate_off(cache);
  // Stored only after the edge test, which needs the value from the last call.
  envelope.previous_gate = gate;
  envelope.step();
}

float render(ContourEnvelope& envelope, std::span<const float> p, bool controls_changed, float gate_input) noexcept {
  sync::ensure(p.size() >= 10, "index out of bounds: contour envelope parameters");
  // The flag spares the nine comparisons on calls without a change.
  if (controls_changed && controls_differ(envelope.controls(), p)) envelope.apply_controls(p.first(9));
  gate_and_step(envelope, gate_input >= 0.5f, p[9] >= 0.5f, nullptr);
  sync::ensure(p.size() >= 11, "index out of bounds: contour level parameter");
  return static_cast<float>(envelope.level()) * p[10];
}

void start_note(ContourEnvelope& envelope, std::span<const float> p) noexcept {
  sync::ensure(p.size() >= 10, "index out of bounds: contour envelope parameters");
  if (controls_differ(envelope.controls(), p)) envelope.apply_controls(p.first(9));
  // No step is taken here; the next render takes it. If the gate input is below 0.5 by then, that
  // render sees a falling edge and calls gate_off.
  envelope.gate_on(p[9] >= 0.5f);
  envelope.previous_gate = true;
}

}  // namespace corvina::synth::contour_adapter
