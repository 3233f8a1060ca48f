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

// The shared step of the contour node and the partial envelopes: the gate
// edge (rising: delay, level reset when asked; falling: release, or idle
// from level 0), then one stage step. Stages begin through `cache` when given.
void gate_and_step(ContourEnvelope& envelope, bool gate, bool reset_level, StageCoefficientCache* cache) noexcept;
// Whether parameters 0..8 differ from the held controls in binary32 (a NaN
// parameter always differs).
bool controls_differ(const ContourControls& held, std::span<const float> parameters) noexcept;

}  // namespace corvina::synth::contour_adapter
