#pragma once
// The mixture completion: a sample the affine carrier declines is integrated
// sub-interval by sub-interval, each by adaptive dyadic bisection of [0, 1]
// into panels. A panel is solved from its located frames (reader polynomial,
// derivative anchors, then periodic Taylor data at the panel midpoint), or
// admitted as a crude hull against the boundary budget, or split with its
// left half examined first. Audio thread; no alloc, no lock.
#include <array>
#include <cstdint>
#include <variant>

#include "dsp/periodic/cell_taylor/bounds.hpp"
#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"
#include "synth/phase_reconstruction/integration/affine/carrier_records.hpp"
#include "synth/phase_reconstruction/integration/controls/validated_controls.hpp"
#include "synth/phase_reconstruction/integration/mixture/completion/enclosure.hpp"
#include "synth/phase_reconstruction/integration/mixture/derivative_anchors.hpp"
#include "synth/phase_reconstruction/integration/mixture/panel.hpp"
#include "synth/phase_reconstruction/integration/solve/amplitude_component.hpp"
#include "synth/phase_reconstruction/records/phase_mixture.hpp"
#include "synth/phase_reconstruction/trajectory/cardinal_trajectory.hpp"

namespace corvina::synth {

struct CompletionRequest {
  const RateBoundGeometry* geometry = nullptr;
  const ValidatedControls* controls = nullptr;
  CarrierLimits limits{};  // the budget's six limits
};

// The geometry's frame grids as the enclosure reads take them, built per
// sample on the stack; a table with more levels than this gets no hulls.
inline constexpr std::size_t kEnclosureLevelCapacity = 32;
struct EnclosureViews {
  std::array<EnclosureLevel, kEnclosureLevelCapacity> levels{};
  std::array<std::span<const dsp::Interval>, kEnclosureLevelCapacity> fallbacks{};
  std::size_t count = 0;
  bool usable = false;

  static void bind(EnclosureViews& views, const MixtureGeometry& geometry) noexcept;
  EnclosureSource source() const noexcept { return {{levels.data(), count}, {fallbacks.data(), count}}; }
};

// Shared by the 32 sub-interval completions of one sample.
struct CompletionContext {
  bool has_centre = false;
  Interval centre{};
  bool power_scratch_ready = false;
  PanelSolveScratch power_scratch{};
  DerivativeAnchors anchors{};
  dsp::TailPowerCache whole_interval_cache{};  // handed on for the panel [0, 1] only
  EnclosureViews enclosure{};
};

struct CompletionPanel {
  double t0 = 0.0;
  double t1 = 1.0;
  std::uint8_t depth = 0;
};

inline constexpr std::size_t kPanelStackCapacity = 53;
struct PanelStack {
  std::array<CompletionPanel, kPanelStackCapacity> items{};
  std::size_t length = 0;

  // A push past the capacity is fatal.
  static void push(PanelStack& stack, CompletionPanel panel) noexcept;
};

using SubIntervalOutcome = std::variant<SubIntervalMoments, PhaseMixtureIntegrationError>;

// What the integrator hands on besides the channels.
struct MixtureRunContext {
  const PhaseTrajectory* trajectory = nullptr;
  PhaseMixtureWork* work = nullptr;
  const RateBoundGeometry* geometry = nullptr;
  PhaseMixtureBudget budget{};
};

struct MixtureCompletion {
  static PhaseMixtureOutcome run(const ControlChannelSet& channels, const ChannelValueSlots& amplitude_values,
                                 const FrameRecord& first_frame, std::uint8_t packed,
                                 const MixtureRunContext& context) noexcept;
  static PhaseMixtureOutcome complete_sample(const CompletionRequest& request, const PhaseTrajectory& trajectory,
                                             PhaseMixtureWork& work) noexcept;
  static SubIntervalOutcome complete_interval(const CompletionRequest& request, const PhaseTrajectory& trajectory,
                                              std::uint64_t i, PhaseMixtureWork& work,
                                              CompletionContext& context) noexcept;
};

}  // namespace corvina::synth
