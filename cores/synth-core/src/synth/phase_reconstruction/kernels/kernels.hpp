#pragma once
// The read-only tables every reconstructed phase source of a program shares:
// the 20 x 32 interpolation weights, a 1024-interval cubic sine table, the 16
// distinct halfband taps, the 129-tap final lowpass, and one path byte per
// kernel choosing its scalar, 256-bit or 512-bit form. Built once on the
// control side into a shared backing; read without locks afterwards.
#include <array>
#include <cstdint>

#include "dsp/memory/shared.hpp"
#include "dsp/numerics/cpu_features.hpp"
#include "synth/simd_level.hpp"

namespace corvina::synth {

inline constexpr std::size_t kTrajectoryPoints = 20;
inline constexpr std::size_t kSubSamples = 32;

struct InterpolationKernel {
  // Row i: trajectory point i; column k: sub-sample position (k + 1) / 32.
  std::array<std::array<double, kSubSamples>, kTrajectoryPoints> weights{};
  SimdLevel path = SimdLevel::Scalar;

  // Control thread; no alloc.
  static void build(InterpolationKernel& out, SimdLevel path) noexcept;
};

struct SineCubic {
  double c0, c1, c2, c3;
};

// The conditions differ per kernel: the sine kernel's 512-bit form also needs
// AVX2.
struct KernelPaths {
  SimdLevel interpolation = SimdLevel::Scalar;
  SimdLevel sine = SimdLevel::Scalar;
  SimdLevel lowpass = SimdLevel::Scalar;
  std::uint8_t avx2 = 0;
  friend bool operator==(const KernelPaths&, const KernelPaths&) = default;
};
KernelPaths kernel_paths(const dsp::CpuFeatures& features) noexcept;

struct ReconstructionKernels {
  std::array<SineCubic, 1024> sine_table{};
  InterpolationKernel interpolation;
  SimdLevel sine_path = SimdLevel::Scalar;
  std::array<double, 16> halfband_taps{};
  std::array<double, 64> lowpass_taps{};
  double lowpass_centre = 0.0;
  SimdLevel lowpass_path = SimdLevel::Scalar;
  std::uint8_t avx2 = 0;

  // Control thread; allocates nothing, cannot fail. Paths from the process's
  // feature cache, or forced (tests, benchmarks).
  static void build(ReconstructionKernels& out) noexcept;
  static void build(ReconstructionKernels& out, const KernelPaths& paths) noexcept;
  void set_paths(const KernelPaths& paths) noexcept;
};

// The record sizes the storage plan charges (with the 32-byte backing head).
static_assert(sizeof(InterpolationKernel) == 5128);
static_assert(sizeof(ReconstructionKernels) == 38560);

using KernelTablesBacking = dsp::SharedBacking<ReconstructionKernels>;
using KernelTablesHandle = dsp::SharedHandle<ReconstructionKernels>;
static_assert(KernelTablesBacking::block_size == 38592);

// Control thread; allocates. A given reservation must be exactly
// (38592, 1), else fatal.
KernelTablesBacking new_kernel_tables(std::optional<dsp::SynthesisReservation> reservation);
// An unaccounted plain record (tests, tools).
KernelTablesHandle plain_kernel_tables(const KernelPaths& paths);

namespace kernel_design {
// I0 by its series with q = (x / 2)^2 given directly, at most 63 terms.
double bessel_i0_series(double q) noexcept;
// I0(10).
double bessel_i0_10() noexcept;
}  // namespace kernel_design

}  // namespace corvina::synth
