#pragma once
// The rule every input sum and node output of a graph step follows,
// applied over a whole column of steps: non-finite 0, else within ±1e6.
// Audio thread; no alloc, no lock.
#include <span>

namespace corvina::synth::graph_step {
void hold_in_range(std::span<float> column) noexcept;
}
