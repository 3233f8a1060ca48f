#pragma once
// Kernel records with forced path bytes for the reconstruction tests, and the
// host check that skips forms the processor cannot run.
#include <gtest/gtest.h>
#include <quadmath.h>

#include <memory>
#include <random>

#include "dsp/numerics/cpu_features.hpp"
#include "synth/phase_reconstruction/kernels/kernels.hpp"

namespace corvina::synth::testfix {

using Quad = __float128;

// Whether this processor runs the form `level` of a kernel; the sine's
// 512-bit form also needs AVX2.
inline bool host_runs(SimdLevel level, bool sine = false) {
  const dsp::CpuFeatures& f = dsp::cpu_features();
  if (level == SimdLevel::Wide256) return f.avx;
  if (level == SimdLevel::Wide512) return f.avx512f && (!sine || f.avx2);
  return true;
}

inline constexpr SimdLevel kLevels[] = {SimdLevel::Scalar, SimdLevel::Wide256, SimdLevel::Wide512};

// One record per level, every path byte forced to it (avx2 to 1 above 0).
inline std::unique_ptr<ReconstructionKernels> kernels_at(SimdLevel level) {
  auto k = std::make_unique<ReconstructionKernels>();
  ReconstructionKernels::build(*k, KernelPaths{level, level, level, static_cast<std::uint8_t>(level != SimdLevel::Scalar)});
  return k;
}

inline KernelTablesHandle handle_at(SimdLevel level) {
  return KernelTablesHandle(std::shared_ptr<const ReconstructionKernels>(kernels_at(level)));
}

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

}  // namespace corvina::synth::testfix
