#pragma once
// One moment sample's certified integration: the trajectory's cardinal form
// and control channels, a check of the geometry's first frame record, then
// the affine carrier; a sample the carrier declines goes to the mixture
// completion over its 32 sub-intervals.
// Audio thread; no alloc, no lock.
#include <variant>

#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"
#include "synth/phase_reconstruction/records/phase_mixture.hpp"
#include "synth/phase_reconstruction/trajectory/cardinal_trajectory.hpp"

namespace corvina::synth {

// 24 finite, non-negative bounds (-0 passes) and a normal scale.
bool check_frame_record(const FrameRecord& record) noexcept;

struct PhaseMixtureIntegrator {
  // Zeroes `work` first; the errors raised here carry zero counters.
  static PhaseMixtureOutcome integrate(const PhaseMixtureBudget& budget, const PhaseTrajectory& trajectory,
                                       const RateBoundGeometry& geometry, PhaseMixtureWork& work) noexcept;
};

}  // namespace corvina::synth
