#pragma once
// The phase, phase-modulation and amplitude channels of one output sample at
// its 32 sub-sample positions (k + 1) / 32 between trajectory points 9 and
// 10, by degree-19 Lagrange interpolation through all 20 points. A steady
// phase is extended exactly and a constant channel is copied; otherwise the
// weighted sums run in the form the kernel's path byte names, every form
// giving the same bits. Audio thread; no alloc, no lock.
#include <array>
#include <cstdint>

#include "synth/phase_reconstruction/kernels/kernels.hpp"

namespace corvina::synth {

struct PointTrajectoryEntry {
  double phase = 0.0;             // turns (unwrapped unless the trajectory is uniform)
  double phase_modulation = 0.0;  // radians
  double amplitude = 0.0;
};
using PointTrajectory = std::array<PointTrajectoryEntry, kTrajectoryPoints>;

// Filled whole by `evaluate_channels`; left unset when built, since the
// render path makes one per sample.
struct SubSampleChannels {
  std::array<double, kSubSamples> phase;
  std::array<double, kSubSamples> phase_modulation;
  std::array<double, kSubSamples> amplitude;
};

// The trajectory's three channels, one array each, as the sums read them.
// Filled whole by the caller.
struct PointChannels {
  std::array<double, kTrajectoryPoints> phase;
  std::array<double, kTrajectoryPoints> phase_modulation;
  std::array<double, kTrajectoryPoints> amplitude;
};

// The same channels where they already lie: 20 points from each pointer.
struct ChannelPoints {
  const double* phase;
  const double* phase_modulation;
  const double* amplitude;
};

namespace subsample {

void evaluate_channels(const InterpolationKernel& kernel, const PointTrajectory& trajectory, bool uniform,
                       double increment, SubSampleChannels& out) noexcept;
// The same from the channels laid out one array each.
void evaluate_channels(const InterpolationKernel& kernel, const PointChannels& points, bool uniform, double increment,
                       SubSampleChannels& out) noexcept;
void evaluate_channels(const InterpolationKernel& kernel, const ChannelPoints& points, bool uniform, double increment,
                       SubSampleChannels& out) noexcept;

// Channel 0 phase, 1 phase modulation, 2 amplitude; above 2 is fatal.
void weighted_sum(SimdLevel path, const InterpolationKernel& kernel, const PointTrajectory& trajectory,
                  std::uint32_t channel, std::array<double, kSubSamples>& out) noexcept;

}  // namespace subsample
}  // namespace corvina::synth
