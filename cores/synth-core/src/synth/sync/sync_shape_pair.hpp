#pragma once
// The triangle-law output of the sync oscillators: the previous sample's
// naive waveform against the rising half t of the two-sample triangle plus
// the current sample's against the falling half 1 − t. Right after a reset
// there is no previous sample and the first term is half the naive value at
// the current start read phase. Audio thread; no alloc, no lock.
#include <cstdint>
#include <utility>

#include "synth/sync/sync_law.hpp"

namespace corvina::synth {

// What a sync oscillator keeps of its previous sample under the triangle law.
struct SyncLawState {
  static constexpr std::uint32_t kPoint = 2;       // after a reset: no history
  static constexpr std::uint32_t kTrajectory = 3;  // the previous sample is held
  std::uint32_t mode = kPoint;
  SyncTrajectory trajectory{};
  double width = 0.5;
  double read_offset = 0.0;
};

namespace SyncShapePair {
// stored: the previous sample; width_phase: (pulse width, read offset) of the
// current sample; segment: the current trajectory, whose follower start is
// the phase the point mode reads from. The sum clamped to [−1, 1] (a NaN
// stays NaN).
double evaluate(const SyncLawState& stored, std::pair<double, double> width_phase, const SyncTrajectory& segment,
                std::uint8_t shape) noexcept;
}  // namespace SyncShapePair

namespace PhaseShape {
inline double evaluate_pair(const SyncLawState& previous, const SyncTrajectory& current, double width,
                            double read_offset, SyncShape shape) noexcept {
  return SyncShapePair::evaluate(previous, {width, read_offset}, current, static_cast<std::uint8_t>(shape));
}
}  // namespace PhaseShape

}  // namespace corvina::synth
