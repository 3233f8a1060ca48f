#pragma once
// The binary64 return of 32 sub-samples to one output sample: four 63-tap
// halfband stages (32 -> 16 -> 8 -> 4 -> 2) and a 129-tap lowpass over a
// 256-entry ring. Rings are stored twice so every tap window is one
// contiguous run. Taps and the form byte (`lowpass_path`) come from the
// shared kernel record; every form gives the same bits.
// Audio thread; no alloc, no lock.
#include <array>
#include <cstdint>

#include "synth/phase_reconstruction/kernels/kernels.hpp"
#include "synth/phase_reconstruction/records/phase_mixture.hpp"

namespace corvina::synth {

struct HalfbandStageState {
  std::array<double, 128> even{};  // 64 even inputs, slot i mirrored at i + 64
  std::array<double, 32> odd{};
  std::uint64_t position = 0;      // newest even slot; the odd ring uses it mod 32
};

// Stage byte 6 carries the output; 0..5 name the failing PhaseReturnStage and
// carry the index of its first non-finite value.
struct DecimationOutcome {
  std::uint8_t stage = 6;
  double value = 0.0;
  bool ok() const noexcept { return stage == 6; }
  std::uint64_t index() const noexcept { return static_cast<std::uint64_t>(value); }
};

struct PointDecimator {
  std::array<HalfbandStageState, 4> stages{};
  std::array<double, 512> final_ring{};  // 256 entries, slot i mirrored at i + 256
  std::uint64_t final_position = 0;

  using Block32 = std::array<double, kSubSamples>;
  // Non-finite values enter the rings as 0.
  static double push32(PointDecimator& state, const ReconstructionKernels& kernels, const Block32& values) noexcept;
  // `count` consecutive samples, out[t] the push32 of values[t], in batches
  // of 32, 16 and 8 in the 512-bit form; the rings end as count push32 calls
  // leave them.
  static void push32_span(PointDecimator& state, const ReconstructionKernels& kernels, const Block32* values,
                          std::size_t count, double* out) noexcept;
  static DecimationOutcome push32_checked(PointDecimator& state, const ReconstructionKernels& kernels,
                                          const Block32& values) noexcept;
  // Makes `state` equal `pushed`, a copy of it after one push: only the
  // slots and positions a push writes are copied.
  static void commit_push(PointDecimator& state, const PointDecimator& pushed) noexcept;
};

namespace halfband_stage {
// n = 32, 16, 8 or 4 inputs, n / 2 outputs, in the given form.
void process(HalfbandStageState& state, const ReconstructionKernels& kernels, SimdLevel form, const double* in,
             std::size_t n, double* out) noexcept;
}  // namespace halfband_stage

namespace final_lowpass {
// The 129 newest ring values, window[128] the newest.
double evaluate(SimdLevel path, const ReconstructionKernels& kernels, const double* window) noexcept;
}  // namespace final_lowpass

}  // namespace corvina::synth
