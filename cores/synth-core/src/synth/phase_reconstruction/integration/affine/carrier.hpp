#pragma once
// The affine carrier: the fast path of one moment sample whose controls other
// than the phase are constant and whose phase advances affinely. It checks
// that the sample qualifies, claims its panels, gathers the weighted frames
// and integrates them through their harmonics (the spectral sum), then widens
// and admits the 32 sub-interval moments. Frames with cells go through the
// affine reader first.
// Contents: MomentEnclosures (widen), SpectralMoments (the spectral sum's
// three-way result), AffineCarrier (attempt and its stages).
// Audio thread; no alloc, no lock.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "synth/phase_reconstruction/integration/affine/carrier_records.hpp"
#include "synth/phase_reconstruction/integration/mixture/panel.hpp"
#include "synth/phase_reconstruction/trajectory/cardinal_trajectory.hpp"

namespace corvina::synth {

struct MomentEnclosures {
  // Each moment plus the radius interval; exact zeros on either side stay exact.
  static MomentSet widen(const MomentSet& moments, Interval radius) noexcept;
};

using SampleMomentGrid = std::array<MomentSet, 32>;

struct SpectralMoments {
  std::variant<AffineCarrierNotApplicable, SampleMomentGrid, PhaseMixtureIntegrationError> result;
};

struct AffineComponents {
  std::array<AffineComponent, 4> items{};
  std::uint64_t count = 0;
};

struct CollectedComponents {
  std::variant<AffineCarrierNotApplicable, AffineComponents, PhaseMixtureIntegrationError> result;
};

struct CarrierFeasibility {
  bool ok = false;
  double bound = 0.0;
};

struct AffineCarrier {
  // The integrator calls it with a = 0 and b = 32, into the moments of its
  // own outcome; the first form returns them.
  static AffineTaken attempt(const AffineCarrierContext& context, const PhaseTrajectory& trajectory, std::uint64_t a,
                             std::uint64_t b, PhaseMixtureWork& work, SampleMoments& moments,
                             PhaseMixtureIntegrationError& error) noexcept;
  static AffineCarrierOutcome attempt(const AffineCarrierContext& context, const PhaseTrajectory& trajectory,
                                      std::uint64_t a, std::uint64_t b, PhaseMixtureWork& work) noexcept;

  static CollectedComponents collect_components(const RateBoundGeometry& bound, std::uint32_t component_budget,
                                                const GeometryLocation& location, std::uint64_t index,
                                                PhaseMixtureWork& work, double amplitude) noexcept;

  // The bound on how far the sample's integrand can be from what the carrier integrates.
  static CarrierFeasibility check_feasible(const AffineCarrierContext& context,
                                           const GeometryLocation& location) noexcept;

  static AffineCarrierOutcome assemble(const SampleMomentGrid& moments, std::uint64_t a, std::uint64_t b,
                                       PhaseMixtureWork& work, double accuracy_target, Interval radius) noexcept;

  // Integrates the mixed frames' harmonics along the affine phase: one
  // Bernstein phase plan per non-zero harmonic, rotated from sub-interval to
  // sub-interval with certified sine and cosine enclosures. `avx2` takes the
  // packed form, which gives the same bits.
  static SpectralMoments spectral_moments(const RateBoundGeometry& bound, const AffineSampleDescription& sample,
                                          const AffineComponents& components, std::uint64_t a, double accuracy_target,
                                          std::uint64_t b, PhaseMixtureWork& work, bool avx2 = false) noexcept;

  // The frame record of a located term; a term outside the levels or frames is fatal.
  static const FrameRecord& term_frame(const RateBoundGeometry& bound, const GeometryTerm& term) noexcept;
};

}  // namespace corvina::synth
