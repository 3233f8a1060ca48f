/*
 * Compiles a patch's macros into table entries whose routes point at node rows and parameter slots
 * instead of ids and names. Macros are ordered by id first, since the rank decides the slot, and
 * each route is then resolved against the sorted ids of the GraphOrder. That order must come from
 * the same document, because rows are looked up for its nodes without a check. The first route
 * that cannot be resolved refuses the whole set.
 */
#include "synth/modular/compiler/macros.hpp"

#include <algorithm>
#include <string>

#include "sync/fatal.hpp"
#include "synth/modular/patch/patch_bounds.hpp"

namespace corvina::synth {

std::expected<CompiledMacros, PatchAdmissionError> build_macros(const PatchDocument& document,
                                                                const GraphOrder& graph) {
  // Pointers into the document, so sorting moves no macros and the document keeps its order.
  std::vector<const PatchMacro*> sorted;
  for (const PatchMacro& macro : document.macros) sorted.push_back(&macro);
  std::stable_sort(sorted.begin(), sorted.end(), [](const PatchMacro* a, const PatchMacro* b) { return a->id < b->id; });
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i]->id == sorted[i - 1]->id)
      return std::unexpected(PatchAdmissionError{"duplicate macro id " + std::to_string(sorted[i]->id)});
  // Admission bounds the macros by the slots; each takes the slot of its rank.
  sync::ensure(sorted.size() <= kMaxPatchMacros, "admitted macros fit the macro slots");

  std::vector<const PatchNode*> by_row(graph.ids.size(), nullptr);
  for (const PatchNode& node : document.nodes)
    by_row[static_cast<std::size_t>(std::lower_bound(graph.ids.begin(), graph.ids.end(), node.id) - graph.ids.begin())] =
        &node;

  CompiledMacros compiled;
  for (std::size_t rank = 0; rank < sorted.size(); ++rank) {
    const PatchMacro& macro = *sorted[rank];
    ProgramMacro entry;
    entry.identity = macro.id;
    // Macros with ids 9, 2 and 5 take slots 2, 0 and 1; the id itself is kept as the identity.
    entry.slot = static_cast<std::uint8_t>(rank);
    entry.default_value = macro.value;
    for (const MacroRoute& route : macro.routes) {
      const std::string named = "macro " + std::to_string(macro.id) + " routes to node " +
                                std::to_string(route.target.node);
      const auto at = std::lower_bound(graph.ids.begin(), graph.ids.end(), route.target.node);
      // lower_bound gives the next larger id when the wanted one is absent, so the equality test
      // is needed too.
      if (at == graph.ids.end() || *at != route.target.node)
        return std::unexpected(PatchAdmissionError{named + ", which is missing"});
      const std::uint32_t row = static_cast<std::uint32_t>(at - graph.ids.begin());
      const std::optional<std::uint32_t> slot = by_row[row]->kind.parameter_slot(route.target.parameter);
      if (!slot)
        return std::unexpected(
            PatchAdmissionError{named + ", which has no parameter " + route.target.parameter.document_name()});
      entry.routes.push_back(CompiledMacroRoute{route.depth, row, *slot});
    }
    // Equal keys keep document order: both routes of a doubled target count.
    std::stable_sort(entry.routes.begin(), entry.routes.end(), [](const auto& a, const auto& b) {
      return a.node_row != b.node_row ? a.node_row < b.node_row : a.parameter_slot < b.parameter_slot;
    });
    compiled.selections.push_back(MacroSelection{entry.slot, macro.value});
    compiled.table.push_back(std::move(entry));
  }
  return compiled;
}

}  // namespace corvina::synth
