#pragma once
// The FM operators' sine, many frames at a time. Each lane does exactly the
// arithmetic of fast_sine::sin on one frame, so every path gives the bits of
// the scalar loop; the paths differ only in lanes per instruction.
#include <cstddef>

#include "synth/instruments/models/sine_kernels.hpp"

namespace corvina::synth {

// out[i] = float(sin(2π·phase[i] + double(modulation[i]))) · level[i] · amplitude
// for i < n. Audio thread; no alloc, no lock.
void fm_operator_frames(KernelPath path, const double* phase, const float* modulation, const float* level,
                        float amplitude, float* out, std::size_t n) noexcept;

}  // namespace corvina::synth
