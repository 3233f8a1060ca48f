#include "synth/modular/runtime/program.hpp"

#include <algorithm>

#include "sync/fatal.hpp"
#include "sync/text.hpp"

namespace corvina::synth {

void ModularProgram::finish() {
  by_identity.resize(nodes.size());
  for (std::uint32_t i = 0; i < by_identity.size(); ++i) by_identity[i] = i;
  std::stable_sort(by_identity.begin(), by_identity.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return nodes[a].id < nodes[b].id; });
  node_kinds_.clear();
  for (const CompiledNode& node : nodes) node_kinds_.push_back(node.kind);
  macro_entries_.clear();
  for (ProgramMacro& macro : macros) {
    std::stable_sort(macro.routes.begin(), macro.routes.end(), [](const auto& a, const auto& b) {
      return a.node_row < b.node_row || (a.node_row == b.node_row && a.parameter_slot < b.parameter_slot);
    });
    macro_entries_.push_back(CompiledMacroEntry{macro.slot, macro.routes});
  }
}

ControlLawProgram ModularProgram::control_law_view() const noexcept {
  return ControlLawProgram{mapping_precision, node_kinds_, macro_entries_};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ModularProgram::resolve_parameter(
    std::uint64_t packed) const noexcept {
  const NodeId id = static_cast<NodeId>(packed & 0xffffffffu);
  const ParameterId parameter{static_cast<std::uint8_t>(packed >> 32), static_cast<std::uint8_t>(packed >> 40)};
  const auto found = std::lower_bound(by_identity.begin(), by_identity.end(), id,
                                      [&](std::uint32_t index, NodeId key) { return nodes[index].id < key; });
  if (found == by_identity.end() || nodes[*found].id != id) return std::nullopt;
  const auto slot = nodes[*found].kind.parameter_slot(parameter);
  if (!slot) return std::nullopt;
  return std::pair{*found, *slot};
}

std::uint64_t ModularProgram::oversampling_factor() const noexcept {
  switch (oversampling) {
    case OversamplingFactor::X1: return 1;
    case OversamplingFactor::X2: return 2;
    case OversamplingFactor::X4: return 4;
  }
  return 1;
}

void ModularProgram::destroy_contents() noexcept {
  document = PatchDocument{};
  for (CompiledNode& node : nodes) node = CompiledNode{};
  std::vector<CompiledNode>().swap(nodes);
  std::vector<NodeKind>().swap(node_kinds_);
  std::vector<std::uint64_t>().swap(graph_order);
  std::vector<std::uint64_t>().swap(unit_delays);
  std::vector<CompiledMacroEntry>().swap(macro_entries_);
  for (ProgramMacro& macro : macros) std::vector<CompiledMacroRoute>().swap(macro.routes);
  std::vector<ProgramMacro>().swap(macros);
  std::vector<dsp::EmptyBacking>().swap(resources.prepared_sources);
  std::vector<WavetableBankHandle>().swap(resources.wavetable_banks);
  std::vector<SpectralBankHandle>().swap(resources.spectral_banks);
  std::vector<std::shared_ptr<const MixtureGeometry>>().swap(resources.wavetable_geometries);
  timed_loop.reset();
  std::vector<MacroSelection>().swap(macro_selections);
  std::vector<std::uint32_t>().swap(by_identity);
}

namespace detail {

thread_local BlockFreeObserver block_free_observer = nullptr;

void shared_count_overflow() noexcept { sync::fatal("shared strong-reference count overflow"); }

void shared_block_mismatch(dsp::StorageSize given, dsp::StorageSize expected) noexcept {
  sync::fatal(sync::fill(
      "assertion `left == right` failed: shared block must consume its exact reserved layout\n  left: ({}, {})\n "
      "right: ({}, {})",
      given.bytes, given.allocations, expected.bytes, expected.allocations));
}

}  // namespace detail
}  // namespace corvina::synth
