#pragma once
// A completion panel over which the phase stays strictly inside one cell of
// every located frame: each frame is one polynomial there, so the panel's
// eight moments come from the reader-polynomial solve per frame, summed and
// widened by the reader's radius. Anything else declines.
// Audio thread; no alloc, no lock.
#include <array>
#include <cstdint>
#include <variant>

#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"
#include "synth/phase_reconstruction/integration/controls/validated_controls.hpp"
#include "synth/phase_reconstruction/integration/mixture/panel.hpp"
#include "synth/phase_reconstruction/integration/solve/reader_amplitude.hpp"
#include "synth/phase_reconstruction/records/phase_mixture.hpp"

namespace corvina::synth {

struct ReaderPolynomialDeclined {};

struct ReaderPolynomialOutcome {
  // The failure is WorkBudgetExceeded; the completion reports it with its panel.
  std::variant<ReaderPolynomialDeclined, MomentSet, PhaseMixtureFailure> result;
};

struct ReaderPolynomial {
  // basis: the panel's eight Bernstein weight integrals; p: the error term.
  static ReaderPolynomialOutcome complete_panel(const RateBoundGeometry& bound, const GeometryLocation& location,
                                                const ValidatedControls& view, const AmplitudePlan& plan,
                                                const MomentSet& basis, Interval amplitude, double p,
                                                PhaseMixtureWork& work, PanelSolveScratch& scratch,
                                                dsp::TailPowerCache* extra) noexcept;
  // Every interval finite with its midpoint within the matching limit of both ends.
  static bool midpoints_within(const MomentSet& moments, const MomentValues& limits) noexcept;
};

}  // namespace corvina::synth
