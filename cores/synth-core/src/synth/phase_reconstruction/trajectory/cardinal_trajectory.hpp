#pragma once
// The moment-form trajectory of one output sample (20 history nodes of five
// controls) and its cardinal view: which controls are constant and how far a
// binary64 evaluation of the 20-node Lagrange interpolant inside the step can
// be from the exact interpolant. Audio thread; no alloc, no lock.
#include <array>
#include <cstdint>
#include <optional>

#include "dsp/interval/interval.hpp"

namespace corvina::synth {

inline constexpr std::size_t kTrajectoryNodes = 20;

// Node i sits at t = i - 9: node 9 starts the sample, node 10 ends it.
struct MomentTrajectoryEntry {
  double phase = 0.0;             // turns, unwrapped
  double phase_modulation = 0.0;  // radians
  double amplitude = 0.0;
  double table_position = 0.0;
  double frequency_hz = 0.0;
};

// Rates (d/dt per sample) of total phase, frequency, amplitude and table
// position over a span, then their values; total phase in turns.
struct TrajectorySpan {
  std::array<dsp::Interval, 8> v{};
};

struct PhaseTrajectory {
  std::uint64_t uniform = 0;
  double increment = 0.0;
  std::array<MomentTrajectoryEntry, kTrajectoryNodes> entries{};

  // A certified picture of the controls over [u0, u1] of the step by the
  // 20-node Lagrange interpolant; non-finite data give wide ends.
  static TrajectorySpan enclose_span(const PhaseTrajectory& trajectory, double u0, double u1) noexcept;
};

// Channel indices of the trajectory, in its column order.
enum class TrajectoryChannel : std::uint32_t { Phase = 0, PhaseModulation = 1, Amplitude = 2, TablePosition = 3, Frequency = 4 };

double trajectory_value(const MomentTrajectoryEntry& e, std::uint32_t channel) noexcept;

struct CardinalFlat {
  bool flat;
  double value;  // the node-0 value
};

struct CardinalTrajectory {
  const PhaseTrajectory* trajectory = nullptr;
  // phase (turns, modulation folded in), frequency, amplitude, table position
  std::array<double, 4> radii{};
  // one per trajectory column
  std::array<bool, 5> flat{};

  static std::optional<CardinalTrajectory> build(const PhaseTrajectory& trajectory) noexcept;
  static CardinalFlat is_flat_at(const PhaseTrajectory& trajectory, std::uint32_t channel) noexcept;
};

}  // namespace corvina::synth
