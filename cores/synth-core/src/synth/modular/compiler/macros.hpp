#pragma once
// The compiled macro table of a patch: one entry per macro in ascending
// identity, each with its slot, its default and its routes as (node row,
// parameter slot) sorted by those two, and the patch's macro values as
// selections of those slots.
#include <expected>
#include <vector>

#include "synth/modular/compiler/graph_order.hpp"
#include "synth/modular/runtime/program.hpp"

namespace corvina::synth {

struct CompiledMacros {
  std::vector<ProgramMacro> table;
  std::vector<MacroSelection> selections;  // one per macro, its document value
};

// A macro's slot is its rank by identity, so the eight slots hold at most
// eight macros. Refuses a repeated identity, more than eight macros and a
// route to a missing node or to a parameter its node does not have.
// Control thread; allocates.
std::expected<CompiledMacros, PatchAdmissionError> build_macros(const PatchDocument& document,
                                                                const GraphOrder& graph);

}  // namespace corvina::synth
