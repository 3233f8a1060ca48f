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
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "synth/modular/laws/double_double.hpp"
#include "synth/modular/patch/parameter.hpp"
#include "synth/modular/runtime/program.hpp"
#include "synth/simd_level.hpp"

namespace corvina::synth {

enum class ModulationDomain : std::uint8_t { Binary32 = 0, Binary64 = 1, None = 2 };
enum class OffsetLaw : std::uint8_t { Legacy = 0, Native = 1 };

// The modulation section of a node's storage requirement.
struct ModulationRequirement {
  ModulationDomain domain = ModulationDomain::None;
  std::uint64_t target_count = 0;
  std::uint64_t wide_base_bytes = 0;
  bool native = false;
  std::uint64_t slot_count = 0;
  std::uint64_t slot_bytes = 0;
  std::uint64_t binary32_targets = 0;
  std::uint64_t saved_base_bytes = 0;
  std::uint64_t clamp_count = 0;
  std::uint64_t clamp_bytes = 0;
  std::uint64_t bytes = 0;  // record and arrays
  std::uint64_t allocations = 0;
  friend bool operator==(const ModulationRequirement&, const ModulationRequirement&) = default;
};

struct ClampRange {
  float lo = 0.0f;
  float hi = 0.0f;
};

class ModulationOverlay {
 public:
  // Built once per node and voice; null when the node has no modulation.
  // Every disagreement with the requirement is fatal.
  static std::unique_ptr<ModulationOverlay> build(const ModulationPlan* plan, std::span<const ParameterSpec> specs,
                                                  const ModulationRequirement& requirement, float sample_rate);

  // audio thread; no alloc, no lock
  void restore(std::span<float> parameters, const ModulationPlan& plan) noexcept;
  void apply(std::span<float> parameters, const ModulationPlan& plan, std::span<const float> signals) noexcept;
  void apply_wide_signals(std::span<float> parameters, const ModulationPlan& plan,
                          std::span<const double> signals) noexcept;
  static void copy_checkpoint(ModulationOverlay& overlay, const ModulationOverlay& twin) noexcept;
  bool matches_plan(const ModulationPlan& plan) const noexcept;

  OffsetLaw law() const noexcept { return law_; }
  SimdLevel simd_level() const noexcept { return simd_; }
  bool applied() const noexcept { return applied_; }
  std::size_t slot_count() const noexcept { return law_ == OffsetLaw::Native ? native_slots_.size() : slots_.size(); }
  std::span<const float> saved_bases() const noexcept { return saved_; }
  std::span<const ClampRange> clamp_ranges() const noexcept { return clamps_; }
  bool has_wide_bases() const noexcept { return wide_present_; }

 private:
  friend struct PreciseParameters;
  template <class Signal>
  void apply_any(std::span<float> parameters, const ModulationPlan& plan, std::span<const Signal> signals,
                 const char* table_text) noexcept;

  OffsetLaw law_ = OffsetLaw::Legacy;
  std::vector<double> slots_;               // Legacy offset storage
  std::vector<DoubleDouble> native_slots_;  // Native offset storage
  std::vector<float> saved_;
  std::vector<ClampRange> clamps_;
  std::vector<double> wide_;
  bool wide_present_ = false;
  bool applied_ = false;
  SimdLevel simd_ = SimdLevel::Scalar;
};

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

namespace modulation_detail {
// b + o clamped to [lo, hi] in binary64 and rounded; b when o == 0. The
// scalar form asserts lo <= hi.
float modulated(float base, double offset, ClampRange range) noexcept;
[[noreturn]] void mid_beyond_length() noexcept;
}  // namespace modulation_detail

}  // namespace corvina::synth
