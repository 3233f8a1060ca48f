#pragma once
// The compiler from an admitted patch document to a modular program.
#include <expected>

#include "synth/modular/patch/patch_document.hpp"
#include "synth/modular/runtime/program.hpp"

namespace corvina::synth {

// `admitted` must come from `PatchDocument::admit`. Refusals of the graph
// come first; until every record of a program is built the compiler refuses
// to return one rather than hand out a partial program.
// Control thread; allocates.
std::expected<ModularProgram, PatchAdmissionError> compile_patch(const PatchDocument& admitted);

}  // namespace corvina::synth
