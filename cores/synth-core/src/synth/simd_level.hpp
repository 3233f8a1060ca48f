#pragma once
// The vector width a kernel was chosen for, once per table or overlay: the
// byte is stored, so its values are fixed.
#include <cstdint>

#include "dsp/numerics/cpu_features.hpp"

namespace corvina::synth {

// 0: scalar over 128-bit registers (the x86-64 baseline), 1: 256-bit (AVX,
// four binary64 lanes), 2: 512-bit (AVX-512F, eight binary64 lanes).
enum class SimdLevel : std::uint8_t { Scalar = 0, Wide256 = 1, Wide512 = 2 };

// The widest level this processor runs: 512-bit with AVX-512F and AVX2,
// 256-bit with AVX2. Any thread; wait-free.
inline SimdLevel widest_simd_level() noexcept {
  const dsp::CpuFeatures& cpu = dsp::cpu_features();
  if (cpu.avx2 && cpu.avx512f) return SimdLevel::Wide512;
  return cpu.avx2 ? SimdLevel::Wide256 : SimdLevel::Scalar;
}

inline bool runs_simd_level(SimdLevel level) noexcept {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(widest_simd_level());
}

}  // namespace corvina::synth
