#pragma once
// The ports every node kind offers: how many outputs it writes and, per
// input port, what the port reads while no cable feeds it.
#include "synth/modular/compiler/node_ports.hpp"

namespace corvina::synth {

// Counted kinds size their ports by the node's count (channels, steps,
// oscillators); a count outside the kind's range still gives a layout, which
// the storage plan refuses later. Any thread; allocates the input list.
PortLayout port_layout(const PatchNode& node);

// Whether a kind's outputs 0 and 1 carry sound (a stereo pair, two
// waveforms or two filter responses), so it may be a patch's output; the
// performance, clock, sequencer, switch and hold kinds write pitches, gates,
// indices and flags there. Any thread; no alloc.
bool outputs_audio(NodeKindTag tag) noexcept;

}  // namespace corvina::synth
