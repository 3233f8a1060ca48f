#pragma once
// Section index:
//   ModulationRequirement   the sizes a node's overlay is built to
//   ModulationOverlay       per voice and node: saved bases, clamp ranges,
//                           shared-expression offsets, the applied flag
//   dense kernels           the scalar, 4-lane and 8-lane dense writers
//   PreciseParameters       the same cycle on binary64 parameter values
//
// The cycle per graph step: restore the bases, advance the smoothers, apply
// the modulation, run the node; so smoothing never sees modulated values.
// Build on the voice-building thread (allocates the exact arrays); restore,
// apply, project and copy on the audio render thread, no alloc, no lock.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "synth/modular/laws/double_double.hpp"
#include "synth/modular/runtime/modulation_overlay.hpp"
#include "synth/modular/runtime/program.hpp"
#include "synth/parameter.hpp"
#include "synth/simd_level.hpp"

namespace corvina::synth {

// Once per overlay, from the longest dense group and the processor.
SimdLevel select_simd_level(const ModulationPlan& plan) noexcept;

// Write the modulated values of every dense group from precomputed offsets.
// audio thread; no alloc, no lock. The 4- and 8-lane forms need AVX2 and
// AVX-512F; for ranges with lo <= hi all three give the same bits.
void dense_kernel_scalar(std::span<float> saved, std::span<const ClampRange> clamps, const ModulationPlan& plan,
                         std::span<float> parameters, std::span<const double> slots) noexcept;
void dense_kernel_x4(std::span<float> saved, std::span<const ClampRange> clamps, const ModulationPlan& plan,
                     std::span<float> parameters, std::span<const double> slots) noexcept;
void dense_kernel_x8(std::span<float> saved, std::span<const ClampRange> clamps, const ModulationPlan& plan,
                     std::span<float> parameters, std::span<const double> slots) noexcept;
void sparse_offsets_apply(std::span<float> saved, std::span<const ClampRange> clamps, const ModulationPlan& plan,
                          std::span<float> parameters, std::span<const double> slots) noexcept;

// The legacy law on binary64 signals: terms rounded once each, added with
// their rounding errors carried along. Audio thread; no alloc, no lock.
double evaluate_offset_compensated(const ModulationExpression& expression, std::span<const double> signals) noexcept;

struct PreciseParameters {
  // audio thread; no alloc, no lock
  static void project(ModulationOverlay& overlay, std::span<double> parameters, const ModulationPlan& plan,
                      std::span<const double> signals) noexcept;
  static void write_bases(ModulationOverlay& overlay, std::span<double> parameters,
                          const ModulationPlan& plan) noexcept;
};

// The binary32 cycle over a span of graph steps whose modulation sources
// are all written before the node runs (spans run node by node): for a
// sparse plan on the legacy law without shared offset slots and with its
// bases at rest, every step's modulated values come from the sources'
// columns in one loop per target, and each step only writes them. The bits
// and the overlay's state are those of restore and apply per step.
// Audio thread; no alloc, no lock.
class ModulationSpan {
 public:
  static constexpr std::size_t kTargets = 8;
  static constexpr std::size_t kSteps = 64;
  // `steps` steps of `slots` signal columns: slot s, step t at
  // columns[s * kSteps + t]. False, with nothing touched, when the plan or
  // the overlay is not of that form.
  bool prepare(ModulationOverlay& overlay, const ModulationPlan& plan, std::span<float> parameters,
               const float* columns, std::size_t slots, std::size_t steps) noexcept;
  // Step t's modulated values into the parameters.
  void write(std::size_t t) const noexcept {
    for (std::size_t j = 0; j < targets_; ++j) *where_[j] = values_[j][t];
  }

 private:
  std::array<std::array<float, kSteps>, kTargets> values_;
  std::array<float*, kTargets> where_;
  std::size_t targets_ = 0;
};

namespace modulation_detail {
// b + o clamped to [lo, hi] in binary64 and rounded; b when o == 0. The
// scalar form asserts lo <= hi.
float modulated(float base, double offset, ClampRange range) noexcept;
[[noreturn]] void mid_beyond_length() noexcept;
}  // namespace modulation_detail

}  // namespace corvina::synth
