#pragma once
// The ports every node kind offers: how many outputs it writes and, per
// input port, what the port reads while no cable feeds it.
#include "synth/modular/compiler/node_ports.hpp"

namespace corvina::synth {

// Counted kinds size their ports by the node's count (channels, steps,
// oscillators); a count outside the kind's range still gives a layout, which
// the storage plan refuses later. Any thread; allocates the input list.
PortLayout port_layout(const PatchNode& node);

}  // namespace corvina::synth
