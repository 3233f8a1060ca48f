/*
 * Builds one voice's node rows from a compiled program and its storage plan. The handles that
 * nodes share are made once; then each node, taken by index, has its parameter values, banks,
 * cabled inputs and planned record gathered and handed to persist::build_node_storage, and its
 * modulation overlay attached last. The program's nodes, the effective rows, the combs and the
 * layout's nodes are parallel lists, so index i must mean the same node in each. The buffers for
 * values and ports are reused from node to node, so their contents hold only while one row is
 * being built.
 */
#include "synth/modular/runtime/node_rows.hpp"

#include <array>
#include <bit>
#include <optional>
#include <span>

#include "sync/fatal.hpp"
#include "synth/modular/runtime/modulation.hpp"
#include "synth/modular/runtime/program.hpp"
#include "synth/modular/storage/parameter_rows.hpp"
#include "synth/modular/storage/resource_bundle.hpp"
#include "synth/modular/storage/storage_plan.hpp"

namespace corvina::synth {

namespace {

// Both plan_record and node_view encode their laws here, which keeps the planned record and the
// compiled node's view comparable field by field. The FM flag is 1 for Binary64 and 0 for every
// other numerics law.
NodeStorageLaws laws_of(const NodeKind& kind, const NodeLaws& laws) {
  return NodeStorageLaws{kind, laws.source, static_cast<std::uint8_t>(laws.fm == NumericsLaw::Binary64),
                         static_cast<std::uint8_t>(laws.binary64_signals),
                         static_cast<std::uint8_t>(laws.binary64_parameters)};
}

// The largest catalogue has 907 parameters.
constexpr std::size_t kMaxParameters = 1024;

// Ports are one byte wide.
constexpr std::size_t kPortCount = 256;
using PortList = std::array<std::uint32_t, kPortCount>;

// The input ports of node `id` that some cable feeds, each once, in the
// order their first cables appear.
std::span<const std::uint32_t> cabled_inputs(const PatchDocument& document, NodeId id, PortList& ports) noexcept {
  // Indexed by the one-byte port number, so it cannot be overrun. It also caps count at 256, the
  // capacity of ports. Cables into ports 3, 1 and 3 again give {3, 1}.
  std::array<bool, kPortCount> seen{};
  std::size_t count = 0;
  for (const PatchCable& cable : document.cables) {
    if (cable.to.node != id || seen[cable.to.port]) continue;
    seen[cable.to.port] = true;
    ports[count++] = cable.to.port;
  }
  // The span points into the caller's buffer, so the next call with the same buffer overwrites
  // this result.
  return {ports.data(), count};
}

// The bank a wavetable node reads; null for other nodes and for an index the
// program holds no bank at (the node's build reports it).
const WavetableBankHandle* bank_of(const ModularProgram& program, const CompiledNode& node,
                                   const NodeStorageRequirement& requirement) noexcept {
  // The planned runtime variant decides here, not the node's own kind, so the bank handed over
  // agrees with the storage that was planned.
  if (requirement.descriptor.runtime != NodeVariant::WavetableSource || !node.asset_index) return nullptr;
  const auto& banks = program.resources.wavetable_banks;
  // The pointer refers to an element of the program's own list, so the program must outlive its
  // use.
  return *node.asset_index < banks.size() ? &banks[*node.asset_index] : nullptr;
}

// The spectral bank a spectral morph node reads, like `bank_of`.
const SpectralBankHandle* spectrum_of(const ModularProgram& program, const CompiledNode& node,
                                      const NodeStorageRequirement& requirement) noexcept {
  if (requirement.descriptor.runtime != NodeVariant::SpectralMorph || !node.asset_index) return nullptr;
  const auto& banks = program.resources.spectral_banks;
  return *node.asset_index < banks.size() ? &banks[*node.asset_index] : nullptr;
}

// The compiled moment bank of each template slot: a present slot's bound
// geometry, a failed slot's code; an absent slot has none (null).
std::vector<std::optional<CompiledMomentBank>> moment_banks(const ResourceBundle& resources) {
  // One entry per slot, empty ones included, so that a node's asset index addresses its slot
  // directly. Leaving out absent slots would shift every later bank.
  std::vector<std::optional<CompiledMomentBank>> banks(resources.templates.size());
  for (std::size_t i = 0; i < banks.size(); ++i) {
    const TemplateSlot& slot = resources.templates[i];
    // The clone gives the handle a reference of its own. A slot marked Present but without a
    // backing matches neither branch and stays empty, like an absent one.
    if (slot.tag == TemplateTag::Present && slot.backing) banks[i] = CompiledMomentBank{MomentBankHandle(slot.backing->clone()), 0};
    else if (slot.tag == TemplateTag::Failed) banks[i] = CompiledMomentBank{MomentBankHandle(), slot.code};
  }
  return banks;
}

// The bank a "moment20" wavetable node integrates; null for other nodes.
const CompiledMomentBank* moment_bank_of(std::span<const std::optional<CompiledMomentBank>> banks,
                                         const CompiledNode& node, const NodeStorageRequirement& requirement) noexcept {
  // The order of the tests matters: the asset index is read only once it is known to exist, and
  // the bank entry only once the index is within range.
  if (requirement.descriptor.runtime != NodeVariant::WavetableSource || node.source_law != PhaseSourceLaw::Moment20 ||
      !node.asset_index || *node.asset_index >= banks.size() || !banks[*node.asset_index])
    return nullptr;
  // A failed slot also gets here and gives a non-null pointer, to an entry with an empty handle
  // and the slot's code. The builder can thus tell a failure from a node that has no moment bank.
  return &*banks[*node.asset_index];
}

}  // namespace

NodePlanRecord plan_record(const NodeStorageRequirement& r) {
  NodePlanRecord record;
  record.laws = laws_of(r.kind, r.laws);
  record.binary64_parameters = r.parameters.binary64;
  record.parameter_count = static_cast<std::uint32_t>(r.parameters.count);
  record.smoother_layout = r.parameters.smoother_layout;
  record.mirror_count = static_cast<std::uint32_t>(r.parameters.mirror_count);
  record.runtime_kind = r.descriptor.runtime;
  record.setting1 = r.descriptor.setting1;
  record.setting2 = r.descriptor.setting2;
  record.setting_word = r.descriptor.setting_word;
  record.setting64 = r.descriptor.setting64;
  record.size = r.descriptor.size;
  // A comb's rate travels through the descriptor's 64-bit setting as the bit pattern of a double,
  // so it is reinterpreted and not converted. Size serves as the capacity. Other variants keep the
  // record's default comb.
  if (r.descriptor.runtime == NodeVariant::CombResonator)
    record.comb = CombLayout{std::bit_cast<double>(r.descriptor.setting64), r.descriptor.size,
                             r.descriptor.minimum_frequency};
  return record;
}

// Leaves connected_inputs for the caller to set, since a node alone does not know the document's
// cables; build_node_rows fills it before using the view.
CompiledNodeView node_view(const CompiledNode& node) {
  const NodeLaws laws{node.fm_numerics, node.binary64_signals, node.binary64_parameters, node.source_law};
  return CompiledNodeView{laws_of(node.kind, laws), node.oscillator_law, node.modulation.has_value()};
}

std::vector<NodeStorageRow> build_node_rows(const ModularProgram& program, std::uint32_t voice_seed,
                                            float internal_rate, const ParameterMatrix& effective,
                                            const ResourceBundle& resources, const VoiceStorageLayout& layout) {
  std::vector<NodeStorageRow> rows;
  rows.reserve(program.nodes.size());
  // Lives on the stack and serves every node in turn, so gathering the values allocates nothing.
  std::array<ParameterValue, kMaxParameters> authored;
  PortList ports;
  // One handle on the assembled kernel backing serves every reconstructed
  // source; each source keeps its own clone.
  KernelTablesHandle kernels;
  if (resources.kernel_tables) kernels = KernelTablesHandle(resources.kernel_tables->clone());
  PrefilterKernelHandle prefilter;
  if (resources.decimator_tables) prefilter = PrefilterKernelHandle(resources.decimator_tables->clone());
  // Must stay alive and unresized through the loop, because moment_bank_of returns pointers into
  // it.
  const std::vector<std::optional<CompiledMomentBank>> moment = moment_banks(resources);
  for (std::size_t i = 0; i < program.nodes.size(); ++i) {
    // Checked before any of these lists is indexed, so a list shorter than the program's nodes
    // ends in a fatal error and not in a read past its end.
    sync::ensure(i < effective.rows.size() && i < resources.grain_windows.size() && i < resources.combs.size(),
                 "index out of bounds: node resources");
    sync::ensure(i < layout.nodes.size() && layout.nodes[i].has_value(), "compiled node storage row");
    const ParameterRow& row = effective.rows[i];
    sync::ensure(row.size() <= authored.size(), "index out of bounds: node parameter values");
    // Gives the builder one contiguous run of ParameterValue, whichever precision the row stores
    // its values in.
    for (std::size_t j = 0; j < row.size(); ++j) authored[j] = row.at(j);
    const CombEntry& entry = resources.combs[i];
    const CombLayout comb{entry.rate, entry.capacity, entry.minimum_frequency};
    const CompiledNode& node = program.nodes[i];
    const NodeStorageRequirement& requirement = *layout.nodes[i];
    // Null stands for a resource that is not there: a node without a comb entry, or a bundle
    // without kernel tables. The comb pointer refers to this iteration's local, so it must not be
    // kept beyond the row's build.
    const NodeBuildResources shared{entry.present ? &comb : nullptr, kernels.get() ? &kernels : nullptr,
                                    bank_of(program, node, requirement), spectrum_of(program, node, requirement)};
    NodeBuildResources shared_moment = shared;
    shared_moment.moment_prefilter = prefilter.get() ? &prefilter : nullptr;
    shared_moment.moment_bank = moment_bank_of(moment, node, requirement);
    CompiledNodeView view = node_view(node);
    view.connected_inputs = cabled_inputs(program.document, node.id, ports);
    // The value span ends at row.size(), because later elements of the buffer may still hold an
    // earlier node's values.
    rows.push_back(persist::build_node_storage(view, storage_plan::node_seed(voice_seed, node.stochastic_identity),
                                               std::span<const ParameterValue>(authored.data(), row.size()), shared_moment,
                                               plan_record(requirement), internal_rate));
    // A null plan stands for a node that no route targets. The overlay is built against the node's
    // own catalogue and its planned modulation requirement.
    rows.back().overlay = ModulationOverlay::build(node.modulation ? &*node.modulation : nullptr,
                                                   node.kind.parameter_catalog(), requirement.modulation, internal_rate);
  }
  return rows;
}

}  // namespace corvina::synth
