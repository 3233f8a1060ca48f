#include "synth/modular/compiler/patch_compiler.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "sync/text.hpp"

#include "synth/modular/compiler/carrier_layout.hpp"
#include "synth/modular/compiler/graph_order.hpp"
#include "synth/modular/compiler/key_table.hpp"
#include "synth/modular/compiler/macros.hpp"
#include "synth/modular/compiler/modulation_plans.hpp"
#include "synth/modular/compiler/node_records.hpp"
#include "synth/modular/compiler/port_layouts.hpp"
#include "synth/modular/compiler/prepared_sources.hpp"
#include "synth/modular/compiler/work_model.hpp"
#include "synth/modular/storage/node_requirement.hpp"
#include "synth/modular/storage/storage_plan.hpp"

namespace corvina::synth {
namespace {

// A voice holds at most this many node rows.
constexpr std::size_t kMaxNodes = 128;

// Every cable and modulation route is evaluated at every graph step of every
// voice, and every macro route each time its macro moves (the legacy law
// scans every route per parameter it republishes), all on the audio thread.
// These bounds keep that work within a few times what the node bound
// already allows: a handful of terms per node, and sums a patch can use.
constexpr std::size_t kMaxCables = 1024;
constexpr std::size_t kMaxModulations = 512;
constexpr std::size_t kMaxMacroRoutes = 256;
constexpr std::size_t kMaxTermsPerInput = 64;

// The largest number of entries sharing one key, and that key.
template <class Key>
std::pair<Key, std::size_t> most_shared(std::vector<Key> keys) {
  std::sort(keys.begin(), keys.end());
  std::pair<Key, std::size_t> most{};
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t end = i;
    while (end < keys.size() && keys[end] == keys[i]) ++end;
    if (end - i > most.second) most = {keys[i], end - i};
    i = end;
  }
  return most;
}

// A route's target: the node and its parameter as the parameter map keys it
// (kind << 8 | index, the index only for the indexed kinds).
using ParameterTarget = std::pair<NodeId, std::uint16_t>;

ParameterTarget target_of(const ParameterKey& key) {
  const ParameterId id = key.parameter;
  return {key.node, static_cast<std::uint16_t>((id.kind << 8) | (id.indexed() ? id.index : 0))};
}

std::string parameter_text(const ParameterTarget& target) {
  const ParameterId id{static_cast<std::uint8_t>(target.second >> 8), static_cast<std::uint8_t>(target.second & 0xff)};
  return sync::fill("parameter {} of node {}", id.document_name(), target.first);
}

std::expected<void, PatchAdmissionError> bounded_terms(const PatchDocument& d) {
  const auto refuse = [](std::string text) { return std::unexpected(PatchAdmissionError{std::move(text)}); };
  if (d.cables.size() > kMaxCables)
    return refuse(sync::fill("patch has {} cables; a voice evaluates at most {}", d.cables.size(), kMaxCables));
  if (d.modulations.size() > kMaxModulations)
    return refuse(sync::fill("patch has {} modulation routes; a voice evaluates at most {}", d.modulations.size(),
                             kMaxModulations));
  std::size_t macro_routes = 0;
  for (const PatchMacro& macro : d.macros) macro_routes += macro.routes.size();
  if (macro_routes > kMaxMacroRoutes)
    return refuse(sync::fill("patch has {} macro routes; a voice follows at most {}", macro_routes, kMaxMacroRoutes));

  std::vector<std::pair<NodeId, std::uint8_t>> inputs;
  for (const PatchCable& cable : d.cables) inputs.emplace_back(cable.to.node, cable.to.port);
  if (const auto [input, n] = most_shared(std::move(inputs)); n > kMaxTermsPerInput)
    return refuse(sync::fill("input {} of node {} has {} cables; at most {} feed one input", input.second, input.first,
                             n, kMaxTermsPerInput));
  std::vector<ParameterTarget> targets;
  for (const PatchModulation& route : d.modulations) targets.push_back(target_of(route.target));
  if (const auto [target, n] = most_shared(std::move(targets)); n > kMaxTermsPerInput)
    return refuse(sync::fill("{} has {} modulation routes; at most {} reach one parameter", parameter_text(target), n,
                             kMaxTermsPerInput));
  targets.clear();
  for (const PatchMacro& macro : d.macros)
    for (const MacroRoute& route : macro.routes) targets.push_back(target_of(route.target));
  if (const auto [target, n] = most_shared(std::move(targets)); n > kMaxTermsPerInput)
    return refuse(sync::fill("{} has {} macro routes; at most {} reach one parameter", parameter_text(target), n,
                             kMaxTermsPerInput));
  return {};
}

// Whether a voice can hold every node at any rate an instrument plays at:
// the node storage a build plans from these records, refused here naming the
// node (a build treats a failed plan as a broken invariant).
std::expected<void, PatchAdmissionError> storable(const ModularProgram& program) {
  const bool precise = program.control_precision == ControlPrecision::Precise;
  const float factor = static_cast<float>(program.oversampling_factor());
  for (const float output_rate : {storage_plan::normalised_output_rate(0.0f),
                                  storage_plan::normalised_output_rate(std::numeric_limits<float>::max())}) {
    for (const CompiledNode& node : program.nodes) {
      const auto requirement = node_storage_requirement(node, precise, output_rate * factor);
      if (!requirement)
        return std::unexpected(PatchAdmissionError{sync::fill("node {} ({}): {}", node.id, node.kind.type_name(),
                                                              dsp::text(requirement.error()))});
    }
  }
  return {};
}

}  // namespace

std::expected<ModularProgram, PatchAdmissionError> compile_records(const PatchDocument& admitted,
                                                                   const TimedLoopRequest& timing,
                                                                   bool without_document) {
  if (admitted.nodes.size() > kMaxNodes)
    return std::unexpected(PatchAdmissionError{"patch has " + std::to_string(admitted.nodes.size()) +
                                               " nodes; a voice holds at most 128"});
  if (auto bounded = bounded_terms(admitted); !bounded) return std::unexpected(std::move(bounded.error()));
  auto graph = order_graph(admitted, timing);
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto ports = plan_ports(admitted, *graph, port_layout);
  if (!ports) return std::unexpected(std::move(ports.error()));
  auto nodes = build_node_records(admitted, *graph, *ports);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto plans = build_modulation_plans(admitted, *graph, *ports);
  if (!plans) return std::unexpected(std::move(plans.error()));
  for (std::size_t i = 0; i < nodes->size(); ++i) (*nodes)[i].modulation = std::move((*plans)[i]);
  auto macros = build_macros(admitted, *graph);
  if (!macros) return std::unexpected(std::move(macros.error()));
  auto keys = build_key_table(admitted.tuning);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto transport = build_transport(admitted, *graph, *ports, timing);
  if (!transport) return std::unexpected(std::move(transport.error()));

  ModularProgram program;
  program.nodes = std::move(*nodes);
  program.graph_order = std::move(graph->order);
  program.unit_delays = std::move(graph->unit_delays);
  program.output_node = ports->output_node;
  program.macros = std::move(macros->table);
  program.macro_selections = std::move(macros->selections);
  program.control_precision = admitted.control_precision;
  program.parameter_precision = admitted.parameter_precision;
  program.signal_precision = admitted.signal_precision;
  program.mapping_precision = admitted.mapping_precision;
  // Macro values are mapping scalars.
  program.macro_precision = admitted.mapping_precision;
  program.oversampling = admitted.quality;
  program.envelope = admitted.voice.sanitized();
  program.single_voice = admitted.play_mode.monophonic;
  if (admitted.play_mode.monophonic) program.voice_configuration = admitted.play_mode.config.voice_configuration();
  program.keys = *keys;
  program.output_cells = ports->signal_count;
  for (const CompiledNode& node : program.nodes)
    program.input_cells = std::max<std::uint64_t>(program.input_cells, node.inputs.size());
  program.work_model = build_work_model(admitted);
  if (*transport) install_transport(program, admitted, *graph, timing, std::move(**transport));
  program.carrier_layout = carrier_layout_of(program);
  program.summation_law = admitted.control_precision == ControlPrecision::Precise ? 1 : 0;
  if (auto stored = storable(program); !stored) return std::unexpected(std::move(stored.error()));
  if (!without_document) program.document = admitted;
  program.finish();
  return program;
}

std::expected<ModularProgram, PatchAdmissionError> compile_patch(const PatchDocument& admitted,
                                                                 const TimedLoopRequest& timing) {
  auto program = compile_records(admitted, timing);
  if (!program) return program;
  if (auto sources = build_prepared_sources(admitted, *program); !sources)
    return std::unexpected(std::move(sources.error()));
  return program;
}

}  // namespace corvina::synth
