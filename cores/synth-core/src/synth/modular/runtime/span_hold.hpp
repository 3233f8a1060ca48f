#pragma once
// The rule every input sum and node output of a graph step follows,
// applied over a whole column of steps: non-finite 0, else within ±1e6.
// Audio thread; no alloc, no lock.
#include <cstdint>
#include <span>

namespace corvina::synth::graph_step {
void hold_in_range(std::span<float> column) noexcept;
// The same, and whether every held value has the bits of the first (true
// for an empty column).
bool hold_in_range_uniform(std::span<float> column) noexcept;
// The same hold, and what the held column shows; `vector_path` 1 tests
// eight values at a time (AVX2, as dsp::vector_path_byte tells), else four.
struct HeldColumn {
  bool one_value = true;       // every value has the bits of the first
  bool negative_zero = false;  // some value is −0
};
HeldColumn hold_in_range_marked(std::span<float> column, std::uint8_t vector_path) noexcept;
}
