#pragma once
// Signal slots and input descriptors of a patch's nodes, in node-record
// order (ascending id, as `GraphOrder::ids`).
#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "synth/modular/compiler/graph_order.hpp"
#include "synth/modular/runtime/compiled_input.hpp"

namespace corvina::synth {

// What a node kind offers: its output count and, per input port, the source
// it reads while unconnected.
struct PortLayout {
  struct Input {
    InputDefault fallback = InputDefault::Zero;
    std::uint8_t copy_index = 0;
  };
  std::vector<Input> inputs;
  std::uint64_t outputs = 0;
};

struct NodePorts {
  std::uint64_t first_output_slot = 0;
  std::uint64_t output_count = 0;
  std::vector<CompiledInput> inputs;  // one per input port
};

struct PortPlan {
  std::vector<NodePorts> nodes;  // indexed like `GraphOrder::ids`
  std::uint64_t signal_count = 0;
  std::uint64_t output_node = 0;  // the node whose outputs 0 and 1 are the voice's sample
};

using PortLayoutOf = std::function<PortLayout(const PatchNode&)>;

// Output slots are numbered consecutively through the nodes in id order.
// `graph` must be the order of the same document (its cables and routes name
// existing nodes). Refuses a cable or route from or to a port the node does
// not have, an output node that is missing, has fewer than two outputs or
// does not output audio (`outputs_audio`), and
// a layout whose copy default does not point at an earlier input.
// Control thread; allocates.
std::expected<PortPlan, PatchAdmissionError> plan_ports(const PatchDocument& document, const GraphOrder& graph,
                                                        const PortLayoutOf& layout_of);

}  // namespace corvina::synth
