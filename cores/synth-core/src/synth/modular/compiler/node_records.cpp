/*
 * Builds one self-contained record per node from the document, the graph's id order and the port
 * plan. The nodes are first sorted into id order, then each passes through a single routine that
 * checks its count, gathers parameter values, picks the laws and setting bytes its kind uses,
 * resolves its asset id to a list position and copies its ports. Helpers report failure as a
 * refusal whose text names the node. The first refusal in id order discards the records built so
 * far.
 */
#include "synth/modular/compiler/node_records.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace corvina::synth {
namespace {

using Refusal = std::unexpected<PatchAdmissionError>;

std::string node_text(const PatchNode& node) {
  return "node " + std::to_string(node.id) + " (" + std::string(node.kind.type_name()) + ")";
}

Refusal refuse(std::string text) { return Refusal(PatchAdmissionError{std::move(text)}); }

// The range of the count that sizes a counted kind; none for other kinds.
std::optional<std::pair<unsigned, unsigned>> count_range(NodeKindTag tag) {
  // Kinds that fall to the default have no limit here, so their count is not checked at all.
  switch (tag) {
    case NodeKindTag::Unison:
    case NodeKindTag::SequentialSwitch: return std::pair{1u, 16u};
    case NodeKindTag::SampleHoldBank:
    case NodeKindTag::TriggerDelay:
    case NodeKindTag::ControlSequencer: return std::pair{1u, 32u};
    case NodeKindTag::Additive:
    case NodeKindTag::FunctionGenerator:
    case NodeKindTag::SpectralMorph:
    case NodeKindTag::Granular: return std::pair{1u, 64u};
    default: return std::nullopt;
  }
}

// The catalogue defaults, overwritten by the node's map in stored order (a
// later entry for the same parameter wins), in the patch's parameter form.
std::expected<StoredValues, PatchAdmissionError> stored_values(const PatchNode& node, bool binary64) {
  // One value is pushed per catalogue entry, so the slot numbers used below index straight into
  // the filled vector. Only the vector of the patch's precision is filled; the other one stays
  // empty.
  const std::span<const ParameterSpec> catalog = node.kind.parameter_catalog();
  StoredValues values;
  values.precision = binary64 ? Precision::Binary64 : Precision::Binary32;
  for (const ParameterSpec& spec : catalog) {
    if (binary64) values.binary64.push_back(spec.default_value);
    else values.binary32.push_back(spec.default_value);
  }
  // Both widths are passed in and the patch's precision picks one, so a node may hold its values
  // in either form. A value stored as binary32 is widened exactly for a binary64 patch, while a
  // binary64 value is rounded for a binary32 patch.
  const auto store = [&](ParameterId id, double wide, float narrow) -> std::expected<void, PatchAdmissionError> {
    const std::optional<std::uint32_t> slot = node.kind.parameter_slot(id);
    if (!slot) return refuse(node_text(node) + " has no parameter " + id.document_name());
    if (binary64) values.binary64[*slot] = wide;
    else values.binary32[*slot] = narrow;
    return {};
  };
  // The binary32 map is applied first, so when both maps hold the same parameter the binary64
  // entry wins.
  for (const auto& [id, v] : node.parameters.binary32)
    if (auto stored = store(id, v, v); !stored) return std::unexpected(stored.error());
  for (const auto& [id, v] : node.parameters.binary64)
    if (auto stored = store(id, v, static_cast<float>(v)); !stored) return std::unexpected(stored.error());
  return values;
}

// The tests run in order of precedence. Binary64 precision gives 3 whatever the other two settings
// say, and a phase law other than Accurate gives 0 without looking at the tuning law. Only an
// Accurate phase lets the tuning law choose between 2 and 1.
std::uint8_t oscillator_law(const PatchNode& node) {
  if (node.oscillator_precision == NumericsLaw::Binary64) return 3;
  if (node.oscillator_phase_law != PhaseLaw::Accurate) return 0;
  return node.oscillator_tuning_law == OscillatorTuningLaw::Binary64 ? 2 : 1;
}

// The lists are searched from the front, so they need no sorting and the first of two equal ids
// wins. The result is a position, not an id: with asset ids 7, 3, 9, looking up 9 gives 2.
template <class Asset>
std::optional<std::uint64_t> asset_position(const std::vector<Asset>& assets, std::uint32_t id) {
  const auto found = std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.id == id; });
  if (found == assets.end()) return std::nullopt;
  return static_cast<std::uint64_t>(found - assets.begin());
}

// The asset a source node reads, by its id in the document's asset lists.
std::expected<std::optional<std::uint64_t>, PatchAdmissionError> asset_of(const PatchDocument& document,
                                                                           const PatchNode& node) {
  const std::uint32_t id = node.kind.asset;
  std::optional<std::uint64_t> index;
  const char* what = nullptr;
  switch (node.kind.tag) {
    case NodeKindTag::Wavetable:
      index = asset_position(document.wavetables, id);
      what = "wavetable";
      break;
    case NodeKindTag::SpectralMorph:
      index = asset_position(document.spectra, id);
      what = "spectrum";
      break;
    case NodeKindTag::SamplePlayer:
    case NodeKindTag::Granular:
      index = asset_position(document.samples, id);
      what = "sample";
      break;
    // An empty optional inside a successful result means the kind reads no asset, which is
    // distinct from the refusal below for an id that was not found.
    default: return std::nullopt;
  }
  if (!index) return refuse(node_text(node) + " names a missing " + what + " " + std::to_string(id));
  return index;
}

std::expected<CompiledNode, PatchAdmissionError> record_of(const PatchDocument& document, const PatchNode& node,
                                                            const NodePorts& ports) {
  const NodeKindTag tag = node.kind.tag;
  // Both ends are allowed: a Unison node with a count of 16 passes, while 0 or 17 is refused.
  if (const auto range = count_range(tag); range && (node.kind.count < range->first || node.kind.count > range->second))
    return refuse(node_text(node) + " has a count of " + std::to_string(node.kind.count) + " outside " +
                  std::to_string(range->first) + ".." + std::to_string(range->second));

  CompiledNode record;
  record.id = node.id;
  record.kind = node.kind;
  record.binary64_signals = document.signal_precision == GraphPrecision::Binary64;
  record.binary64_parameters = document.parameter_precision == GraphPrecision::Binary64;
  record.binary64_target = document.target_precision == GraphPrecision::Binary64;
  // Uses the parameter precision set just above, so the flag and the form of the stored values
  // agree.
  auto values = stored_values(node, record.binary64_parameters);
  if (!values) return std::unexpected(values.error());
  record.values = std::move(*values);
  // Patches from before stochastic identities seed each node by its id.
  record.stochastic_identity = node.stochastic_identity.value_or(node.id);

  // Only the settings that matter to the kind are copied; the rest keep the record's defaults even
  // if the node carries a value for them. The kind's mode lands in a different field depending on
  // the kind: first setting for the ladder filter, setting word for Math, second setting for the
  // function generator.
  switch (tag) {
    case NodeKindTag::Oscillator: record.oscillator_law = oscillator_law(node); break;
    case NodeKindTag::SyncOscillator:
    case NodeKindTag::MultiWaveOscillator:
      record.first_setting = static_cast<std::uint8_t>(node.sync_filter.value_or(SyncFilterLaw::Triangle));
      break;
    case NodeKindTag::FmOperator:
      // The two kinds with a phase source law each exclude a different one: FmOperator refuses
      // Moment20 and Wavetable refuses Reconstructed20.
      if (node.phase_source_law == PhaseSourceLaw::Moment20)
        return refuse(node_text(node) + " cannot use the moment20 phase source law");
      record.source_law = node.phase_source_law;
      record.fm_numerics = node.fm_numerics;
      break;
    case NodeKindTag::Wavetable:
      if (node.phase_source_law == PhaseSourceLaw::Reconstructed20)
        return refuse(node_text(node) + " cannot use the reconstructed20 phase source law");
      record.source_law = node.phase_source_law;
      break;
    case NodeKindTag::Lfo: record.lfo_phase_law = node.lfo_phase_law; break;
    case NodeKindTag::Envelope: record.envelope_law = node.envelope_law; break;
    case NodeKindTag::StateVariableFilter: record.native_filter = node.filter_numerics == NumericsLaw::Binary64; break;
    case NodeKindTag::LadderFilter:
      record.native_filter = node.filter_numerics == NumericsLaw::Binary64;
      record.first_setting = node.kind.mode;
      break;
    case NodeKindTag::Math: record.setting_word = node.kind.mode; break;
    case NodeKindTag::FunctionGenerator:
      record.binary64_function = node.function_numerics == NumericsLaw::Binary64;
      record.second_setting = node.kind.mode;
      break;
    default: break;
  }
  // Must follow the switch above, which may have replaced the record's default source law. Since
  // the two refusals there have already returned, only a Wavetable node can bring in Moment20 from
  // the document, and only an FmOperator node Reconstructed20.
  switch (record.source_law) {
    case PhaseSourceLaw::LegacyPoint: record.resource_need = ResourceNeed::None; break;
    case PhaseSourceLaw::Reconstructed20: record.resource_need = ResourceNeed::Kernels; break;
    case PhaseSourceLaw::Moment20: record.resource_need = ResourceNeed::KernelsAndDecimator; break;
  }
  auto asset = asset_of(document, node);
  if (!asset) return std::unexpected(asset.error());
  record.asset_index = *asset;

  // Copied rather than moved, since the port plan is shared with later steps of the compile.
  record.inputs = ports.inputs;
  record.first_output_slot = ports.first_output_slot;
  record.output_count = ports.output_count;
  // The step clock follows its clock input only when one is patched.
  if (tag == NodeKindTag::StepSequencer && !record.inputs.empty() && !record.inputs[0].terms.empty())
    record.option = 1;
  return record;
}

}  // namespace

std::expected<std::vector<CompiledNode>, PatchAdmissionError> build_node_records(const PatchDocument& document,
                                                                                  const GraphOrder& graph,
                                                                                  const PortPlan& ports) {
  // Document order is turned into id order here. Each id of the graph must belong to a node of the
  // document, because the loop below dereferences every entry; that holds when both come from the
  // same document.
  std::vector<const PatchNode*> by_id(graph.ids.size(), nullptr);
  for (const PatchNode& node : document.nodes) {
    const auto at = std::lower_bound(graph.ids.begin(), graph.ids.end(), node.id);
    by_id[static_cast<std::size_t>(at - graph.ids.begin())] = &node;
  }
  std::vector<CompiledNode> records;
  records.reserve(by_id.size());
  for (std::size_t i = 0; i < by_id.size(); ++i) {
    // The same index addresses the node and its ports, as both lists follow the graph's ids.
    auto record = record_of(document, *by_id[i], ports.nodes[i]);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace corvina::synth
