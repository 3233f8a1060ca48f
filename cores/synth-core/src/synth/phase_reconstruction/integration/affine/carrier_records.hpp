#pragma once
// The records the affine carrier shares with its two routes: the carrier's
// context for one sample, its error targets, the sample description, the
// weighted components and the three-way outcome. Audio thread; no alloc.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"
#include "synth/phase_reconstruction/integration/controls/control_channels.hpp"
#include "synth/phase_reconstruction/records/phase_mixture.hpp"

namespace corvina::synth {

// The six limits of the integrator's budget, in its order.
struct CarrierLimits {
  double accuracy_target = 0.0;
  double boundary_fraction = 0.0;
  std::uint32_t candidate_panel_budget = 0;
  std::uint32_t component_budget = 0;
  std::uint32_t boundary_panel_limit = 0;
  std::uint8_t maximum_depth = 0;

  static CarrierLimits of(const PhaseMixtureBudget& budget) noexcept {
    return {budget.accuracy_target,        budget.boundary_fraction,    budget.candidate_panel_budget,
            budget.component_budget,       budget.boundary_panel_limit, budget.maximum_depth};
  }
};

struct AffineCarrierContext {
  const RateBoundGeometry* geometry = nullptr;
  const ControlChannelSet* channels = nullptr;
  ChannelValueSlots* amplitude_values = nullptr;  // shared with the completion
  const FrameRecord* first_frame = nullptr;
  CarrierLimits limits{};
  bool avx2 = false;
};

struct ErrorTargets {
  double interior = 0.0;
  double boundary = 0.0;
  double per_boundary_panel = 0.0;

  // Lower ends of outward-rounded interval computations.
  static ErrorTargets from_limits(const CarrierLimits& limits) noexcept;
  bool usable() const noexcept { return interior > 0.0 && boundary > 0.0 && per_boundary_panel > 0.0; }
};

struct AffineSampleDescription {
  Interval start_phase{};  // turns, modulation folded in
  double phase_advance = 0.0;
  double amplitude = 0.0;
  double table_position = 0.0;
  double frequency = 0.0;
};

struct AffineComponent {
  const FrameRecord* frame = nullptr;
  Interval weight{};  // amplitude x frame weight x level weight
};

struct AffineCarrierNotApplicable {};

struct AffineCarrierOutcome {
  std::variant<AffineCarrierNotApplicable, SampleMoments, PhaseMixtureIntegrationError> result;

  bool applicable() const noexcept { return !std::holds_alternative<AffineCarrierNotApplicable>(result); }
};

// How an attempt into moments its caller holds ended: the moments written
// (entries [a, b) and the panel count), not applicable (what it wrote is
// then of no use), or failed with the error written.
enum class AffineTaken : std::uint8_t { Moments, NotApplicable, Failed };

}  // namespace corvina::synth
