/*
 * Runs the compile steps in dependency order and assembles their results into one program. Graph
 * order comes first, then the ports, and both feed the node records, modulation plans and
 * transport; every step can refuse, and its error is passed on unchanged. The finished nodes are
 * then tested against the storage planner before the program is completed. The two public entry
 * points add the prepared sources on top and differ in whether the program copies the document or
 * takes it over.
 */
#include "synth/modular/compiler/patch_compiler.hpp"

#include <algorithm>
#include <limits>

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

// Whether a voice can hold every node at any rate an instrument plays at:
// the node storage a build plans from these records, refused here naming the
// node (a build treats a failed plan as a broken invariant).
std::expected<void, PatchAdmissionError> storable(const ModularProgram& program) {
  // These inputs are read from the program, so its precision, oversampling and nodes must already
  // be filled in.
  const bool precise = program.control_precision == ControlPrecision::Precise;
  const float factor = static_cast<float>(program.oversampling_factor());
  // Only two rates are tried: what the normaliser makes of zero and of the largest finite float.
  // Each is multiplied by the oversampling factor, so an output rate of 48000 with a factor of 2
  // is planned at 96000.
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
  auto graph = order_graph(admitted, timing);
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto ports = plan_ports(admitted, *graph, port_layout);
  if (!ports) return std::unexpected(std::move(ports.error()));
  auto nodes = build_node_records(admitted, *graph, *ports);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto plans = build_modulation_plans(admitted, *graph, *ports);
  if (!plans) return std::unexpected(std::move(plans.error()));
  // Records and plans both follow the graph's ids, so equal indices mean the same node. This has
  // to happen before the records are moved into the program.
  for (std::size_t i = 0; i < nodes->size(); ++i) (*nodes)[i].modulation = std::move((*plans)[i]);
  auto macros = build_macros(admitted, *graph);
  if (!macros) return std::unexpected(std::move(macros.error()));
  auto keys = build_key_table(admitted.tuning);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto transport = build_transport(admitted, *graph, *ports, timing);
  if (!transport) return std::unexpected(std::move(transport.error()));

  // From here on the partial results are moved out piece by piece. The graph gives up its order
  // and unit delays but is still passed to the transport installation below, which must not count
  // on those two members.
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
  // This is the largest input count of a single node, not a sum: nodes with 1, 4 and 2 inputs give
  // 4.
  for (const CompiledNode& node : program.nodes)
    program.input_cells = std::max<std::uint64_t>(program.input_cells, node.inputs.size());
  program.work_model = build_work_model(admitted);
  program.voice_cost = build_voice_cost(admitted);
  // The outer result was checked above; this tests the optional inside it, so a patch without a
  // transport skips the step. The carrier layout is derived from the program afterwards and so
  // sees whatever was installed.
  if (*transport) install_transport(program, admitted, *graph, timing, std::move(**transport));
  program.carrier_layout = carrier_layout_of(program);
  program.summation_law = admitted.control_precision == ControlPrecision::Precise ? 1 : 0;
  // Tested before the document is copied, so a refused patch does not pay for the copy.
  if (auto stored = storable(program); !stored) return std::unexpected(std::move(stored.error()));
  if (!without_document) program.document = admitted;
  program.finish();
  return program;
}

std::expected<ModularProgram, PatchAdmissionError> compile_patch(const PatchDocument& admitted,
                                                                 const TimedLoopRequest& timing) {
  // The default arguments leave a copy of the document in the program, and the caller's own stays
  // unchanged.
  auto program = compile_records(admitted, timing);
  if (!program) return program;
  if (auto sources = build_prepared_sources(admitted, *program); !sources)
    return std::unexpected(std::move(sources.error()));
  return program;
}

std::expected<ModularProgram, PatchAdmissionError> compile_patch(PatchDocument&& admitted,
                                                                 const TimedLoopRequest& timing) {
  auto program = compile_records(admitted, timing, true);
  if (!program) return program;
  // Checking comes before the move, so a refusal up to this point leaves the caller's document as
  // it was. After the move only the program's document may be read, which is why the build below
  // takes that one and reuses the result of this check.
  auto sources = check_prepared_sources(admitted, *program);
  if (!sources) return std::unexpected(std::move(sources.error()));
  // The sources are built from the program's own document.
  program->document = std::move(admitted);
  if (auto built = build_prepared_sources(program->document, *program, *sources, std::nullopt); !built)
    return std::unexpected(std::move(built.error()));
  return program;
}

}  // namespace corvina::synth
