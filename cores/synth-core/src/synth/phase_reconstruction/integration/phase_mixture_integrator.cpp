/*
 * Turns one trajectory into either sample moments or an error, trying the affine carrier before
 * the mixture completion. The cardinal form feeds the control channels, and the carrier receives
 * these through a context of pointers to locals and to the caller's geometry. The same channels,
 * value slots, frame record and work counters then pass to the completion, so the carrier has to
 * run first.
 */
#include "synth/phase_reconstruction/integration/phase_mixture_integrator.hpp"

#include <cmath>

#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/affine/carrier.hpp"
#include "synth/phase_reconstruction/integration/mixture/completion/completion.hpp"

namespace corvina::synth {
namespace {

PhaseMixtureIntegrationError invalid_trajectory() noexcept {
  return {PhaseMixtureFailure::InvalidTrajectory, 0, 0.0, 1.0, PhaseMixtureWork{}};
}

}  // namespace

bool check_frame_record(const FrameRecord& record) noexcept {
  for (double b : record.bounds)
    if (!std::isfinite(b) || b < 0.0) return false;
  // A zero, subnormal, infinite or NaN scale fails here, while a negative normal one passes.
  return std::isnormal(record.scale);
}

PhaseMixtureOutcome PhaseMixtureIntegrator::integrate(const PhaseMixtureBudget& budget,
                                                      const PhaseTrajectory& trajectory,
                                                      const RateBoundGeometry& geometry,
                                                      PhaseMixtureWork& work) noexcept {
  work = PhaseMixtureWork{};
  // One outcome for every return: the carrier writes the moments into it.
  PhaseMixtureOutcome outcome;
  const std::optional<CardinalTrajectory> cardinal = CardinalTrajectory::build(trajectory);
  if (!cardinal) {
    outcome = invalid_trajectory();
    return outcome;
  }

  const MixtureGeometry& g = *geometry.geometry;
  // Both checks must precede the reference to the first frame, which would otherwise index an
  // empty container.
  sync::ensure(!g.levels.empty(), "index out of bounds: the len is 0 but the index is 0");
  sync::ensure(!g.levels[0].frames.empty(), "index out of bounds: the len is 0 but the index is 0");
  const FrameRecord& first = g.levels[0].frames[0];

  const std::optional<ControlChannelSet> channels = ControlChannelSet::from_trajectory(*cardinal);
  if (!channels || !check_frame_record(first)) {
    outcome = invalid_trajectory();
    return outcome;
  }

  ChannelValueSlots amplitude_values{};
  const AffineCarrierContext context{&geometry, &*channels, &amplitude_values, &first, CarrierLimits::of(budget),
                                     budget.avx2};
  PhaseMixtureIntegrationError error;
  // std::get needs the outcome to hold SampleMoments still, so no error may be assigned to it
  // before this call: the exception would end the program in a noexcept function.
  switch (AffineCarrier::attempt(context, trajectory, 0, 32, work, std::get<SampleMoments>(outcome), error)) {
    case AffineTaken::Moments:
      return outcome;
    case AffineTaken::Failed:
      outcome = error;
      return outcome;
    // Only this answer falls through to the completion, which then replaces whatever the outcome
    // holds.
    case AffineTaken::NotApplicable:
      break;
  }
  const MixtureRunContext run{&trajectory, &work, &geometry, budget};
  outcome = MixtureCompletion::run(*channels, amplitude_values, first, budget.avx2 ? 1 : 0, run);
  return outcome;
}

}  // namespace corvina::synth
