#pragma once
// The two laws behind the sync and multi-wave oscillators.
//   Phase law: over one sample the audible (following) phase is one straight
//   piece in time, or two split at the sync event the leader (or an external
//   trigger) produces.
//   Wave law: the naive waveform is piecewise linear in time along those
//   pieces, so its integral against a polynomial kernel has a closed form;
//   the sine is integrated per segment in closed form. Integrating against
//   the two-sample triangle or the four-sample cubic B-spline band-limits
//   the hard edges a sync makes.
// Audio thread; no alloc, no lock.
#include <array>
#include <cstdint>

#include "synth/accurate_phase.hpp"
#include "synth/precision.hpp"  // SyncFilterLaw
#include "synth/unit_wrap.hpp"

namespace corvina::synth {

enum class SyncMode : std::uint8_t { Free = 0, Hard = 1, Reverse = 2, Soft = 3 };
// The shapes of the wave law, in the order the multi-wave node outputs them.
enum class SyncShape : std::uint8_t { Sine = 0, Saw = 1, Pulse = 2, Triangle = 3 };

// One straight piece of the read phase: from t0 to t1 (times within the
// sample), starting at `phase` (periods) and moving `slope` periods per sample.
struct SyncSegment {
  double t0 = 0.0;
  double t1 = 1.0;
  double phase = 0.0;
  double slope = 0.0;
};

struct SyncTrajectory {
  bool leader_wrapped = false;
  double leader_crossing = 0.0;
  std::int8_t leader_direction = 0;
  bool synced = false;
  double event_time = 0.0;
  double phase_at_event = 0.0;
  double phase_after_event = 0.0;
  std::int8_t direction_before = 1;
  std::int8_t direction_after = 1;
  double leader_start = 0.0;
  double leader_end = 0.0;
  double follower_start = 0.0;
  double follower_end = 0.0;
  std::array<SyncSegment, 2> segments{};
  std::uint8_t count = 0;
};

// Where this sample's sync event comes from.
struct SyncSource {
  enum class Kind : std::uint8_t { Internal, External, None } kind = Kind::Internal;
  double time = 0.0;  // external trigger time within the sample
};

struct SyncParameters {
  SyncMode mode = SyncMode::Hard;
  double target = 0.0;
  double pull = 1.0;
};

namespace sync_math {
// The naive shape at read phase p (pulse: +1 below the width).
double naive(SyncShape shape, double p, double width) noexcept;
// Pulse width: 0.5 when not finite, clamped to [0.05, 0.95].
double clamp_width(double w) noexcept;
}  // namespace sync_math

namespace SyncPhaseLaw {
// Advances both phases over one sample. `direction` is the follower's
// running direction (+1 or −1) and changes with Hard and Reverse events.
SyncTrajectory advance(PhaseRecord& leader, PhaseRecord& follower, std::int8_t& direction, SyncParameters sync,
                       float rate, double leader_hz, double follower_hz, SyncSource source) noexcept;
}  // namespace SyncPhaseLaw

namespace SyncWaveLaw {
// The integral of the naive shape along the trajectory (read phase =
// trajectory phase + read offset) times the kernel constant + slope × t.
// No segment gives −0; more than two is fatal.
double integrate_segment(SyncShape shape, const SyncTrajectory& trajectory, double width, double read_offset,
                         double constant, double slope) noexcept;
// The same against the four uniform cubic B-spline pieces B0..B3 of t.
std::array<double, 4> integrate_cubic(SyncShape shape, const SyncTrajectory& trajectory, double width,
                                      double read_offset) noexcept;
}  // namespace SyncWaveLaw

}  // namespace corvina::synth
