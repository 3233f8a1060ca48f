/*
 * Adds the previous sample's share of the triangle-filtered output to the current one's, so the
 * caller must replace the stored trajectory only after evaluating every shape.
 */
#include "synth/sync/sync_shape_pair.hpp"

#include <cmath>

#include "sync/fatal.hpp"

namespace corvina::synth {

double SyncShapePair::evaluate(const SyncLawState& stored, std::pair<double, double> width_phase,
                               const SyncTrajectory& segment, std::uint8_t shape) noexcept {
  sync::ensure(shape <= 3, "internal error: entered unreachable code: sync shape index");
  const SyncShape s = static_cast<SyncShape>(shape);
  const auto [width, phase] = width_phase;
  double first;
  if (stored.mode == SyncLawState::kPoint) {
    double sum = segment.follower_start + phase;
    if (!std::isfinite(sum)) sum = 0.0;
    // The integral of t over one sample is 0.5, so this acts as if the value had been held before:
    // a steady 1 gives 0.5 here and 0.5 below.
    first = 0.5 * sync_math::naive(s, wrap_unit(sum), width);
  } else {
    first = SyncWaveLaw::integrate_segment(s, stored.trajectory, stored.width, stored.read_offset, 0.0, 1.0);
  }
  const double second = SyncWaveLaw::integrate_segment(s, segment, width, phase, 1.0, -1.0);
  const double sum = second + first;
  if (std::isnan(sum)) return sum;
  return sum < -1.0 ? -1.0 : (sum > 1.0 ? 1.0 : sum);
}

}  // namespace corvina::synth
