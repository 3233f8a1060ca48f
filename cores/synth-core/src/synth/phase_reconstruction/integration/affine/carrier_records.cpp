/*
 * Splits one accuracy target into an interior share, a boundary share and a per-panel part of the
 * latter, each rounded down so that the shares together stay within the target.
 */
#include "synth/phase_reconstruction/integration/affine/carrier_records.hpp"

#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {

ErrorTargets ErrorTargets::from_limits(const CarrierLimits& limits) noexcept {
  const Interval target = zero_rule::point(limits.accuracy_target);
  const Interval fraction = zero_rule::point(limits.boundary_fraction);
  const Interval interior = Interval::mul(target, Interval::sub({1.0, 1.0}, fraction));
  const Interval boundary = Interval::mul(target, fraction);
  // Divides the already lowered boundary share, so a full count of panels cannot exceed it: target
  // 0.01, fraction 0.25 and limit 5 give just under 0.0005 each.
  const Interval per_panel =
      Interval::div(Interval::point(boundary.lo), Interval::point(static_cast<double>(limits.boundary_panel_limit)));
  return {interior.lo, boundary.lo, per_panel.lo};
}

}  // namespace corvina::synth
