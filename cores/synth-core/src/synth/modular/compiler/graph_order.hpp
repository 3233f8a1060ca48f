#pragma once
// The evaluation order of a patch graph. Node indices here are positions in
// the list of the patch's nodes sorted by id, the order of the compiled node
// records, so the result does not depend on the order nodes were declared.
#include <cstdint>
#include <expected>
#include <vector>

#include "synth/modular/compiler/timed_loop_request.hpp"
#include "synth/modular/patch/patch_document.hpp"

namespace corvina::synth {

struct GraphOrder {
  std::vector<NodeId> ids;                // every node id, ascending
  std::vector<std::uint64_t> order;       // the nodes that run, unit delays left out
  std::vector<std::uint64_t> unit_delays; // ascending index
};

// Cables and modulation routes make their target wait for their source,
// except where either end is a unit delay: a unit delay publishes last step's
// value before any node runs and captures its input after all of them, so it
// breaks the loop. A cable `timing` reads one or more steps back breaks it
// too: it reads what an earlier step recorded. Among ready nodes the smallest
// id runs first.
// Refuses duplicate ids, a cable or route naming a missing node, and a cycle
// with no unit delay (naming the nodes left on cycles). A delayed cable the
// patch does not have is left to the transport to refuse.
// Control thread; allocates.
std::expected<GraphOrder, PatchAdmissionError> order_graph(const PatchDocument& document,
                                                           const TimedLoopRequest& timing = {});

}  // namespace corvina::synth
