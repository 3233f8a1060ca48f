#pragma once
// What a voice's note start, reset and parameter targets do to one node
// row, kind by kind: restart controls read the smoothers' targets (a control
// is on at 0.5 or more), gate-driven nodes whose gate input has no cable are
// gated on by the note itself, and a reset returns every kind to its state
// at construction. The voice calls these after restoring a modulated row's
// unmodulated values. Audio thread; no alloc, no lock.
#include <span>

#include "synth/modular/nodes/node_runtime.hpp"

namespace corvina::synth {

// `connected` holds one flag per input port of the node (a missing flag
// reads unconnected).
void note_start_node(NodeStorageRow& row, std::span<const bool> connected) noexcept;

// The voice reset of one row: the overlay's saved bases dropped, the
// smoothers settled on their targets with every dirty bit set, the state
// reset by kind.
void reset_node(NodeStorageRow& row) noexcept;

// The target of smoother k in the row's layout, widened (fatal past the row).
double smoother_target(const NodeStorageRow& row, std::size_t k) noexcept;

// One control value into parameter `index`: the smoother's target, its
// dirty bit, and for an envelope node's first four controls the envelope
// retuned at once when their targets changed.
void set_parameter_target(NodeStorageRow& row, std::size_t index, ParameterValue value) noexcept;

}  // namespace corvina::synth
