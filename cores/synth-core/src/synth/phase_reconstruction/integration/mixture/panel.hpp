#pragma once
// Per-panel certified helpers of the mixture completion: the Bernstein
// weights of a panel, its tolerance and tails, the radius and midpoint
// summaries of eight moment enclosures, the boundary budget and the tail
// bound of amplitude times waveform. Audio thread; no alloc, no lock.
#include <array>
#include <cstdint>
#include <optional>

#include "dsp/interval/interval.hpp"
#include "synth/phase_reconstruction/integration/affine/frame_record.hpp"

namespace corvina::synth {

using dsp::Interval;

using MomentSet = std::array<Interval, 8>;
using MomentValues = std::array<double, 8>;

// W_k encloses the integral of B_k(t) = C(7, k) t^k (1 - t)^(7 - k) over [t0, t1].
struct PanelWeights {
  MomentSet w{};
};
PanelWeights panel_weights(double t0, double t1) noexcept;

double panel_tolerance(Interval w, double s) noexcept;
MomentValues tail_bounds(const MomentSet& w, double x) noexcept;
// Widens r in place; refuses on a tail that is negative or not finite, or a
// non-finite widened end. Callers pass a scratch copy.
std::optional<MomentSet> widen_by_tails(MomentSet& r, const MomentValues& t) noexcept;
MomentValues moment_radii(const MomentSet& r) noexcept;
MomentValues moment_midpoints(const MomentSet& r) noexcept;
std::optional<MomentValues> finite_midpoints(const MomentValues& m) noexcept;

struct BoundaryBudget {
  MomentValues spent{};
  double total = 0.0;
  double cap = 0.0;
  std::uint32_t admitted = 0;
  std::uint32_t limit = 0;

  // Admits a boundary panel's enclosures, or changes nothing.
  static bool admit(BoundaryBudget& budget, const MomentSet& c) noexcept;
  static double spent_after(const BoundaryBudget& budget, const MomentValues& radii, std::size_t k) noexcept;
};

// A bound on |amplitude x waveform - the integrated value| over a panel; the
// completion passes x = [0, 0] and k = 0.
std::optional<double> panel_tail_bound(Interval a, Interval error_a, double p, double q, Interval x, double k) noexcept;

// The periodic Taylor coefficients of up to four frames' waveforms at one
// phase interval (turns); m outside 1..4 gives four absent slots.
struct CellTaylorSlots {
  std::array<std::optional<std::array<Interval, 25>>, 4> slots{};
};
CellTaylorSlots prepare_cell_taylors(const std::array<const FrameRecord*, 4>& frames, std::uint64_t m,
                                     Interval phase) noexcept;

}  // namespace corvina::synth
