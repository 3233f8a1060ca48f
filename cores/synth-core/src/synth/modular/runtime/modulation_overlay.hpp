#pragma once
// A node's per-voice modulation overlay and the sizes it is built to. Light
// on purpose: node rows hold the overlay, so the node library includes this
// header; the plan types and the kernels are in modulation.hpp.
// Build on the voice-building thread (allocates the exact arrays); restore,
// apply, project and copy on the audio render thread, no alloc, no lock.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "synth/modular/laws/double_double.hpp"
#include "synth/parameter.hpp"
#include "synth/simd_level.hpp"

namespace corvina::synth {

struct ModulationPlan;
class ModulationSpan;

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
  // An idle voice's note start and the voice reset drop the saved bases.
  void clear_applied() noexcept { applied_ = false; }
  std::size_t slot_count() const noexcept { return law_ == OffsetLaw::Native ? native_slots_.size() : slots_.size(); }
  std::span<const float> saved_bases() const noexcept { return saved_; }
  std::span<const ClampRange> clamp_ranges() const noexcept { return clamps_; }
  bool has_wide_bases() const noexcept { return wide_present_; }

 private:
  friend struct PreciseParameters;
  friend class ModulationSpan;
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

}  // namespace corvina::synth
