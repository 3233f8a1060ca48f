#pragma once
// The compiled node records of a patch, one per node in ascending id order:
// stored parameter values in catalogue order, the laws and setting bytes the
// storage plan and the node builder read, the shared-resource need, the
// asset a source node reads, and the node's ports. Modulation plans are not
// filled here.
#include <expected>
#include <vector>

#include "synth/modular/compiler/graph_order.hpp"
#include "synth/modular/compiler/node_ports.hpp"
#include "synth/modular/runtime/program.hpp"

namespace corvina::synth {

// `graph` and `ports` must come from the same admitted document. Refuses a
// counted kind whose count is out of range, a parameter the node's kind does
// not have, a source law the kind cannot use and an asset id the document
// does not hold. Control thread; allocates.
std::expected<std::vector<CompiledNode>, PatchAdmissionError> build_node_records(const PatchDocument& document,
                                                                                  const GraphOrder& graph,
                                                                                  const PortPlan& ports);

}  // namespace corvina::synth
