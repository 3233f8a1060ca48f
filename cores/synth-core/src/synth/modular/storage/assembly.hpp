#pragma once
// Resource assembly: the budgeted reservation of a recipe's grand total is
// split into the instrument's mutable part and one exact piece per shared
// backing; the parameter matrices, comb entries, grain windows, template
// slots and identity backing are built from it, and every split is checked
// against the plan (a mismatch is fatal). Control thread; allocates exactly
// what the recipe counted for these pieces.
#include <optional>

#include "dsp/memory/resources.hpp"
#include "synth/modular/runtime/program.hpp"
#include "synth/modular/storage/parameter_rows.hpp"
#include "synth/modular/storage/resource_bundle.hpp"
#include "synth/modular/storage/storage_plan.hpp"

namespace corvina::synth {

// What the instrument assembly receives: its mutable reservation (absent on
// the unbudgeted path), both matrices, the macro values, the shared bundle
// and its own handle on the program.
struct AssembledResources {
  std::optional<dsp::SynthesisReservation> reservation;
  ParameterMatrix admitted;
  ParameterMatrix effective;
  MacroValues macros{};
  ResourceBundle bundle;
  SharedProgram program;
};

// The template slots, one per template entry of the plan: absent; failed
// with the planner's code; or the entry's geometry bound at its key (the
// internal rate × 32) with a lease of exactly its binding bytes, held in a
// template backing. Each bound entry first cuts the backing's block and then
// the lease from `reservation` (absent on the unbudgeted path; a cut it
// cannot make is fatal, "consumed resource layout split"); a failed binding
// records its code and gives both pieces back. Control thread; allocates.
std::vector<TemplateSlot> bind_wavetable_geometries(std::span<const WavetablePlanRecord> entries,
                                                    std::optional<dsp::SynthesisReservation>& reservation);

// The reservation, when given, holds exactly the recipe's grand total.
AssembledResources assemble_resources(const SharedProgram& program, const StorageRecipe& recipe,
                                      std::optional<dsp::SynthesisReservation> reservation);

}  // namespace corvina::synth
