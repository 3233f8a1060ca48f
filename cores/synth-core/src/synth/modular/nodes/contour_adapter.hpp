#pragma once
// The contour envelope node's per-step driver: it notices control changes,
// turns gate edges into stage changes, steps the envelope once and scales
// its level by "Contour level"; and the note start that gates it on.
// Audio thread; no alloc, no lock.
#include <span>

#include "synth/envelope/contour_envelope.hpp"

namespace corvina::synth::contour_adapter {

// Parameters: the nine envelope controls, "Reset envelope level on gate"
// and "Contour level" (fewer than ten, or exactly ten, is fatal).
float render(ContourEnvelope& envelope, std::span<const float> parameters, bool controls_changed,
             float gate_input) noexcept;
// Controls applied when any differs, then a gate-on; the gate counts as
// already high, so a held gate input does not start it twice.
void start_note(ContourEnvelope& envelope, std::span<const float> parameters) noexcept;

}  // namespace corvina::synth::contour_adapter
