#include "synth/modular/nodes/contour_adapter.hpp"

#include "sync/fatal.hpp"

namespace corvina::synth::contour_adapter {

namespace {

// Binary32 equality, so a NaN parameter never matches its sanitised control.
bool differs(const ContourControls& held, std::span<const float> p) noexcept {
  const float held_values[9] = {held.delay_ms,         held.attack_ms,       held.hold_ms,
                                held.decay_ms,         held.sustain,         held.release_ms,
                                held.attack_curvature, held.decay_curvature, held.release_curvature};
  for (std::size_t i = 0; i < 9; ++i)
    if (!(p[i] == held_values[i])) return true;
  return false;
}

}  // namespace

float render(ContourEnvelope& envelope, std::span<const float> p, bool controls_changed, float gate_input) noexcept {
  sync::ensure(p.size() >= 10, "index out of bounds: contour envelope parameters");
  if (controls_changed && differs(envelope.controls(), p)) envelope.apply_controls(p.first(9));
  const bool gate = gate_input >= 0.5f;
  if (gate && !envelope.previous_gate) envelope.gate_on(p[9] >= 0.5f);
  else if (!gate && envelope.previous_gate) envelope.gate_off();
  envelope.previous_gate = gate;
  envelope.step();
  sync::ensure(p.size() >= 11, "index out of bounds: contour level parameter");
  return static_cast<float>(envelope.level()) * p[10];
}

void start_note(ContourEnvelope& envelope, std::span<const float> p) noexcept {
  sync::ensure(p.size() >= 10, "index out of bounds: contour envelope parameters");
  if (differs(envelope.controls(), p)) envelope.apply_controls(p.first(9));
  envelope.gate_on(p[9] >= 0.5f);
  envelope.previous_gate = true;
}

}  // namespace corvina::synth::contour_adapter
