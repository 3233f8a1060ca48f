/*
 * Turns a document's nodes and cables into a port plan in three passes. The first asks the layout
 * function for each node's ports and records output counts and unconnected-input fallbacks. The
 * second numbers the output slots across all nodes, and the third resolves each cable to a slot
 * number, so it needs both earlier passes finished. Modulation routes are only checked here and
 * add nothing to the plan. The output node is validated last, and the first failed check ends the
 * whole plan.
 */
#include "synth/modular/compiler/node_ports.hpp"

#include <algorithm>
#include <string>

#include "synth/modular/compiler/port_layouts.hpp"

namespace corvina::synth {
namespace {

// With ids 2, 5, 9, id 5 gives 1, but the absent id 6 gives 2 and id 10 gives 3, one past the end.
// Only the output node lookup tests for that; the other calls rely on the graph belonging to this
// document.
std::uint64_t index_of(const GraphOrder& graph, NodeId id) {
  return static_cast<std::uint64_t>(std::lower_bound(graph.ids.begin(), graph.ids.end(), id) - graph.ids.begin());
}

PatchAdmissionError missing_port(const char* side, const PatchCable& cable) {
  auto text = [](const PortRef& port) {
    return "node " + std::to_string(port.node) + " port " + std::to_string(port.port);
  };
  return {"cable from " + text(cable.from) + " to " + text(cable.to) + " names a missing " + side + " port"};
}

}  // namespace

std::expected<PortPlan, PatchAdmissionError> plan_ports(const PatchDocument& document, const GraphOrder& graph,
                                                        const PortLayoutOf& layout_of) {
  PortPlan plan;
  plan.nodes.resize(graph.ids.size());
  const PatchNode* output_node = nullptr;
  for (const PatchNode& node : document.nodes) {
    if (node.id == document.output) output_node = &node;
    const PortLayout layout = layout_of(node);
    NodePorts& ports = plan.nodes[index_of(graph, node.id)];
    ports.output_count = layout.outputs;
    ports.inputs.reserve(layout.inputs.size());
    for (std::size_t i = 0; i < layout.inputs.size(); ++i) {
      const PortLayout::Input& input = layout.inputs[i];
      // The gather fills inputs in order, so a copy must read an earlier one.
      if (input.fallback == InputDefault::CopyInput && input.copy_index >= i)
        return std::unexpected(PatchAdmissionError{"input " + std::to_string(i) + " of node " +
                                                   std::to_string(node.id) + " copies an input that is not before it"});
      ports.inputs.push_back(CompiledInput{{}, input.fallback, input.copy_index});
    }
  }
  // A separate pass, because the document may list its nodes in another order than the plan.
  // Output counts of 2, 1 and 3 give first slots 0, 2 and 3 and a signal count of 6.
  for (NodePorts& ports : plan.nodes) {
    ports.first_output_slot = plan.signal_count;
    plan.signal_count += ports.output_count;
  }
  for (const PatchCable& cable : document.cables) {
    const NodePorts& from = plan.nodes[index_of(graph, cable.from.node)];
    NodePorts& to = plan.nodes[index_of(graph, cable.to.node)];
    if (cable.from.port >= from.output_count) return std::unexpected(missing_port("output", cable));
    if (cable.to.port >= to.inputs.size()) return std::unexpected(missing_port("input", cable));
    // Several cables into one input each append a term, in document order, with their own scale
    // and offset.
    to.inputs[cable.to.port].terms.push_back(
        WideInputTerm{cable.scale, cable.offset, from.first_output_slot + cable.from.port});
  }
  for (const PatchModulation& route : document.modulations)
    if (route.from.port >= plan.nodes[index_of(graph, route.from.node)].output_count)
      return std::unexpected(PatchAdmissionError{"modulation from node " + std::to_string(route.from.node) + " port " +
                                                 std::to_string(route.from.port) + " names a missing output port"});
  const std::uint64_t output = index_of(graph, document.output);
  if (output == graph.ids.size() || graph.ids[output] != document.output)
    return std::unexpected(PatchAdmissionError{"output node " + std::to_string(document.output) + " is missing"});
  if (plan.nodes[output].output_count < 2)
    return std::unexpected(PatchAdmissionError{"output node " + std::to_string(document.output) +
                                               " has fewer than two outputs"});
  // The pointer is set by now: the id was just found in the graph, so the first loop met its node.
  if (!outputs_audio(output_node->kind.tag))
    return std::unexpected(PatchAdmissionError{"output node " + std::to_string(document.output) + " (" +
                                               std::string(output_node->kind.type_name()) + ") does not output audio"});
  plan.output_node = output;
  return plan;
}

}  // namespace corvina::synth
