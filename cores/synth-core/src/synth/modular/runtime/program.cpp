/*
 * Prepares a compiled program for lookup, answers questions about its parameters, heap size and
 * budget, and takes its contents apart at release. ModularProgram::finish derives the identity
 * index, the kind list and the macro entries, so it must run before resolve_parameter or
 * control_law_view is used, and again if nodes or macros change. Shared::release calls
 * destroy_contents first and gives back the contents reservation afterwards. The detail functions
 * at the end serve that shared block.
 */
#include "synth/modular/runtime/program.hpp"

#include <algorithm>

#include "sync/fatal.hpp"
#include "sync/text.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry_builder.hpp"

namespace corvina::synth {

void ModularProgram::finish() {
  // Sorts positions and leaves the nodes where they are, because graph_order and other lists refer
  // to nodes by position. Ids {7, 3, 5} give {1, 2, 0}.
  by_identity.resize(nodes.size());
  for (std::uint32_t i = 0; i < by_identity.size(); ++i) by_identity[i] = i;
  std::stable_sort(by_identity.begin(), by_identity.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return nodes[a].id < nodes[b].id; });
  // Cleared first so that a repeated call replaces the derived lists and does not append to them.
  node_kinds_.clear();
  for (const CompiledNode& node : nodes) node_kinds_.push_back(node.kind);
  macro_entries_.clear();
  for (ProgramMacro& macro : macros) {
    // Routes are put in order before the entry is made from them, so the control law reads them by
    // node row and then by slot.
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
  // 0x020500000007 unpacks to node 7, parameter kind 5, index 2. Bits 48 and above are dropped by
  // the narrowing.
  const NodeId id = static_cast<NodeId>(packed & 0xffffffffu);
  const ParameterId parameter{static_cast<std::uint8_t>(packed >> 32), static_cast<std::uint8_t>(packed >> 40)};
  const auto found = std::lower_bound(by_identity.begin(), by_identity.end(), id,
                                      [&](std::uint32_t index, NodeId key) { return nodes[index].id < key; });
  // The search stops at the first id not below the key, which may belong to another node, so
  // equality is tested separately. An unknown node and an unknown parameter both give none.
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
  // Reached only by a value outside the three enumerators, which counts as no oversampling.
  return 1;
}

void ModularProgram::destroy_contents() noexcept {
  document = PatchDocument{};
  for (CompiledNode& node : nodes) node = CompiledNode{};
  // Swapping with an empty vector gives the memory back at once, where clear() would keep the
  // capacity. That matters because the contents reservation is credited right after this function
  // returns.
  std::vector<CompiledNode>().swap(nodes);
  std::vector<NodeKind>().swap(node_kinds_);
  std::vector<std::uint64_t>().swap(graph_order);
  std::vector<std::uint64_t>().swap(unit_delays);
  // The entries were made from the macros' routes, so they go before the routes themselves.
  std::vector<CompiledMacroEntry>().swap(macro_entries_);
  for (ProgramMacro& macro : macros) std::vector<CompiledMacroRoute>().swap(macro.routes);
  std::vector<ProgramMacro>().swap(macros);
  std::vector<dsp::EmptyBacking>().swap(resources.prepared_sources);
  std::vector<WavetableBankHandle>().swap(resources.wavetable_banks);
  std::vector<SpectralBankHandle>().swap(resources.spectral_banks);
  std::vector<std::shared_ptr<const MixtureGeometry>>().swap(resources.wavetable_geometries);
  std::vector<PreparedSampleEntry>().swap(resources.samples);
  timed_loop.reset();
  std::vector<MacroSelection>().swap(macro_selections);
  std::vector<std::uint32_t>().swap(by_identity);
}

// Counts capacity and not size, since the whole reserved block sits on the heap: three 8-byte
// indices in a vector with room for eight count as 64 bytes. Each outer vector covers its
// elements' inline part, and the nested loops add what those elements own. A new vector member in
// a node or in the transport data needs its own line here.
dsp::StorageSize ModularProgram::records_storage() const noexcept {
  dsp::StorageTally t;
  const auto vector = [&t]<class T>(const std::vector<T>& v) { t.array(v.capacity(), sizeof(T)); };
  vector(nodes);
  for (const CompiledNode& node : nodes) {
    vector(node.values.binary32);
    vector(node.values.binary64);
    if (node.modulation) {
      vector(node.modulation->targets);
      vector(node.modulation->groups);
      for (const DenseTargetGroup& group : node.modulation->groups) vector(group.expressions);
      vector(node.modulation->expressions);
      for (const ModulationExpression& expression : node.modulation->expressions) vector(expression.terms);
    }
    vector(node.inputs);
    for (const CompiledInput& input : node.inputs) vector(input.terms);
  }
  vector(graph_order);
  vector(unit_delays);
  vector(macros);
  for (const ProgramMacro& macro : macros) vector(macro.routes);
  if (timed_loop) {
    vector(timed_loop->control_routes);
    vector(timed_loop->values);
  }
  if (transport) {
    vector(transport->taps);
    for (const auto& taps : transport->taps) vector(taps);
    vector(transport->routes);
    for (const auto& inputs : transport->routes) {
      vector(inputs);
      for (const auto& terms : inputs) vector(terms);
    }
    vector(transport->gate_delays);
    for (const auto& delays : transport->gate_delays) vector(delays);
  }
  vector(macro_selections);
  vector(by_identity);
  vector(node_kinds_);
  vector(macro_entries_);
  // If the tally yields no total, the result is the largest possible size, so it cannot pass for a
  // small one.
  return t.total().value_or(dsp::StorageSize{UINT64_MAX, UINT64_MAX});
}

std::expected<void, ResourceAdmissionError> ModularProgram::check_pool_admission(const void* pool) const noexcept {
  // The null test keeps a payload without a budget from matching a null pool. With a null pool,
  // then, every payload is refused, though a program holding none still passes.
  const auto admitted = [pool](const void* identity) { return identity != nullptr && identity == pool; };
  const auto unadmitted = std::unexpected(ResourceAdmissionError::of(ResourceAdmissionError::Kind::UnadmittedAssets));
  for (const WavetableBankHandle& bank : resources.wavetable_banks)
    if (!admitted(bank.budget_identity())) return unadmitted;
  for (const SpectralBankHandle& bank : resources.spectral_banks)
    if (!admitted(bank.budget_identity())) return unadmitted;
  for (const PreparedSampleEntry& sample : resources.samples) {
    // Tested from left to right so that each pointer is known to be set before it is followed.
    if (!sample.levels || !sample.levels->reservation || !admitted(sample.levels->reservation->budget_identity()))
      return unadmitted;
    // The base sample reports its budget as an optional integer and not as a pointer, hence the
    // comparison with the pool's address as a number. Levels and base must both belong to the
    // pool.
    const std::optional<std::uint64_t> base = sample.levels->base ? sample.levels->base->budget_identity() : std::nullopt;
    if (!base || *base != reinterpret_cast<std::uintptr_t>(pool)) return unadmitted;
  }
  // A null geometry is passed over, because a slot that needs none leaves its entry empty.
  for (const std::shared_ptr<const MixtureGeometry>& geometry : resources.wavetable_geometries)
    if (geometry && !admitted(mixture_geometry_budget(*geometry))) return unadmitted;
  return {};
}

namespace detail {

// One per thread, so an observer sees only the blocks whose last handle is released on its own
// thread.
thread_local BlockFreeObserver block_free_observer = nullptr;

void shared_count_overflow() noexcept { sync::fatal("shared strong-reference count overflow"); }

// Shared::make checks the reservation before it allocates, so no block exists yet when this ends
// the process.
void shared_block_mismatch(dsp::StorageSize given, dsp::StorageSize expected) noexcept {
  sync::fatal(sync::fill(
      "assertion `left == right` failed: shared block must consume its exact reserved layout\n  left: ({}, {})\n "
      "right: ({}, {})",
      given.bytes, given.allocations, expected.bytes, expected.allocations));
}

}  // namespace detail
}  // namespace corvina::synth
