#pragma once
// The work one voice of a compiled patch does per output frame, in the
// engine's work dimensions: what a work budget holds a modular track to.
#include "synth/instrument/work_model.hpp"
#include "synth/modular/patch/patch_document.hpp"

namespace corvina::synth {

// Per output frame of one voice, with F = 1, 2 or 4 graph steps by the
// patch's quality; every count is F × the per-step count unless noted:
//   GraphSamples      F
//   NodeEvaluations   every node (unit delays publish and capture each step)
//   CableEvaluations  every cable and every modulation route, one term each
//   ParameterSlots    the catalogue length of every node
//   SvfSteps          filter and state_variable_filter 1, filter_bank 28
//                     (14 bands of two state-variable stages)
//   LadderSteps, FmSteps, WavetableSteps, SampleSteps, SlewSteps, NoiseSteps
//                     one per node of that family
//   MomentSteps       one per node with the moment20 phase source, whose
//   MomentCandidateLimit, MomentComponentLimit
//                     integrator may examine up to its candidate-panel and
//                     component budgets per sample
//   AdditiveSteps, MorphSteps, GrainSteps, UnisonSteps
//                     partials, partials, grains, oscillators
//   EnvelopeSteps     envelope, contour and function-generator nodes, plus
//                     the voice's own amplitude envelope once per frame
// Every product and sum saturates. Any thread; no alloc, no lock.
WorkModel build_work_model(const PatchDocument& document) noexcept;

// What one voice of the patch costs per output frame: the work of every node
// (its kind, count and laws, its parameter slots), of every cable and route
// term and of the graph step, F times, and the voice's own frame, each
// priced in nanoseconds of the reference processor; and the node kind whose
// nodes cost most together. Any thread; no alloc, no lock.
VoiceCost build_voice_cost(const PatchDocument& document) noexcept;

}  // namespace corvina::synth
