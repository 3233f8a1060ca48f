#pragma once
// What a voice's binary64 carrier holds for a compiled program whose graph
// signals are binary64.
#include "synth/modular/runtime/program.hpp"

namespace corvina::synth {

// Signal cells, one binary64 input scratch cell (with its binary32 mirror)
// per input of the widest node, one binary32 output mirror cell per output
// of the widest node, and the binary64 history ring of a timed loop. The
// ring is the voice's only timing state, so no timing plan is kept (kind 3).
// An empty layout for binary32 programs. Control thread; no alloc.
CarrierLayoutProgram carrier_layout_of(const ModularProgram& program) noexcept;

}  // namespace corvina::synth
