#pragma once
// Kernel records with forced path bytes for the reconstruction tests, and the
// host check that skips forms the processor cannot run.
#include <gtest/gtest.h>
#include <quadmath.h>

#include <memory>
#include <random>
#include <span>

#include "dsp/numerics/cpu_features.hpp"
#include "dsp/periodic/taylor/batch.hpp"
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

// f^(n)(p) / n! of f(p) = Σ_k 2·Re(a_k·e^(2πikp)), p in turns, with a_k the
// entry k - 1, in binary128.
inline Quad harmonic_taylor_coefficient(std::span<const dsp::HarmonicAmplitude> amplitudes, Quad p, int n) {
  const Quad pi = acosq(static_cast<Quad>(-1));
  Quad sum = 0, fact = 1;
  for (int i = 2; i <= n; ++i) fact *= i;
  for (std::size_t k = 1; k <= amplitudes.size(); ++k) {
    const dsp::HarmonicAmplitude& a = amplitudes[k - 1];
    const Quad kw = 2 * pi * k, phi = kw * p;
    Quad re = a.re * cosq(phi) - a.im * sinq(phi), im = a.re * sinq(phi) + a.im * cosq(phi);
    for (int i = 0; i < n; ++i) {
      const Quad nre = -im * kw, nim = re * kw;
      re = nre;
      im = nim;
    }
    sum += 2 * re / fact;
  }
  return sum;
}

}  // namespace corvina::synth::testfix
