#pragma once
// The compiler from an admitted patch document to a modular program.
#include <expected>

#include "synth/modular/compiler/transport.hpp"
#include "synth/modular/patch/patch_document.hpp"
#include "synth/modular/runtime/program.hpp"

namespace corvina::synth {

// Every record this compiler builds: graph order, ports, node records,
// macros, key table, precision and law selections, voice topology. It
// leaves out prepared sources, so its result is only a whole program for
// patches that need none of them (`compile_patch` checks that). `timing`
// names the delayed reads of a timed loop (documents have no field for
// them, so callers other than tests pass none).
// `admitted` must come from `PatchDocument::admit`. With `without_document`
// the program is left without its copy of the document (a budgeted compile
// pays for the copy before it makes it). Control thread; allocates.
std::expected<ModularProgram, PatchAdmissionError> compile_records(const PatchDocument& admitted,
                                                                   const TimedLoopRequest& timing = {},
                                                                   bool without_document = false);

// The program of an admitted patch, or the first refusal: faults of the
// patch first, then what the compiler does not build yet. It never returns
// a partial program. Control thread; allocates.
std::expected<ModularProgram, PatchAdmissionError> compile_patch(const PatchDocument& admitted,
                                                                 const TimedLoopRequest& timing = {});
// The same, the program keeping the document itself rather than a copy.
// Control thread; allocates.
std::expected<ModularProgram, PatchAdmissionError> compile_patch(PatchDocument&& admitted,
                                                                 const TimedLoopRequest& timing = {});

}  // namespace corvina::synth
