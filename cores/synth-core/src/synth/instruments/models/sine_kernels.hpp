#pragma once
// The per-host choice of vector kernels for the voice loops. Every path
// gives the same bits as the plain SSE2 one; a wider one only does more
// lanes per instruction.
#include <cstddef>

#include "synth/instruments/models/fast_sine.hpp"

namespace corvina::synth {

enum class KernelPath { Sse2, Avx2, Avx512 };

// True when this host can run the path.
bool kernel_path_supported(KernelPath path) noexcept;
// The widest supported path, chosen once.
KernelPath default_kernel_path() noexcept;

// Sum of sin(2π·phase)·amplitude·level over `groups` groups of four partials,
// added into acc[i] group by group for frames 0..n-1, advancing phase (wrapped
// into [0, 1)) and level (times decay, flushed to 0 below 1e-9) of every
// partial whose amplitude is not 0. The arrays hold whole blocks of sixteen
// slots (a wider path reads a block at once); slots past the groups have
// amplitude 0.
struct PartialBank {
  float* phase;
  const float* increment;
  const float* amplitude;
  float* level;
  const float* decay;
};
void add_partials(KernelPath path, PartialBank bank, std::size_t groups, fast_sine::f32x4* acc,
                  std::size_t n) noexcept;

}  // namespace corvina::synth
