#pragma once
// What a voice's note start does to the control, event and sample nodes:
// each resets itself when its own reset-on-note control is high, function
// generators with neither gate nor trigger cabled restart as if triggered,
// and sample players and granular nodes without a cabled gate start their
// run on their next frame. Nodes of other kinds are left as they are here;
// their restart-on-note rules belong to the voice's own note start.
#include <span>

#include "synth/modular/nodes/node_runtime.hpp"

namespace corvina::synth {

// Audio thread; no alloc, no lock. `connected` holds one flag per input
// port of the node (a missing flag reads unconnected); the controls are the
// row's current (smoothed) values.
void note_start_node(NodeStorageRow& row, std::span<const bool> connected) noexcept;

}  // namespace corvina::synth
