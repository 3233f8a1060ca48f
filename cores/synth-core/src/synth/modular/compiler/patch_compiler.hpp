#pragma once
// The compiler from an admitted patch document to a modular program.
#include <expected>

#include "synth/modular/patch/patch_document.hpp"
#include "synth/modular/runtime/program.hpp"

namespace corvina::synth {

// Every record this compiler builds: graph order, ports, node records,
// macros, key table, precision and law selections, voice topology. It
// leaves out modulation plans, the work model, timed-loop transport and
// prepared sources, so its result is only a whole program for patches that
// need none of them (`compile_patch` checks that).
// `admitted` must come from `PatchDocument::admit`. Control thread; allocates.
std::expected<ModularProgram, PatchAdmissionError> compile_records(const PatchDocument& admitted);

// The program of an admitted patch, or the first refusal: faults of the
// patch first, then what the compiler does not build yet. It never returns
// a partial program. Control thread; allocates.
std::expected<ModularProgram, PatchAdmissionError> compile_patch(const PatchDocument& admitted);

}  // namespace corvina::synth
