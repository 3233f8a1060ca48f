#pragma once
// The trigger delay node: up to 32 lanes, each turning a trigger into a pulse
// of a set width after a set delay, coupled independently, in parallel (lane
// 0 triggers all) or in series (a lane's pulse start triggers the next).
// Durations are converted to samples exactly (ExactDuration), so n ms at a
// rate is always the same count whatever the binary32 rounding on the way.
// Audio thread for render and reset; no alloc, no lock.
#include <array>
#include <cstdint>
#include <span>

#include "synth/trigger_delay/trigger_input.hpp"

namespace corvina::synth {

// Non-negative fixed point, 256 bits with 160 fractional bits: wide enough
// for any product of two binary32 values with the ranges used here.
struct Fixed256 {
  std::array<std::uint64_t, 4> limb{};  // little-endian
  friend bool operator==(const Fixed256&, const Fixed256&) = default;
};

namespace exact_duration {
// |a| × |b| placed exactly (a, b finite binary32).
Fixed256 product(float a, float b) noexcept;
// 60000 ms at the rate.
Fixed256 cap(float rate) noexcept;
// ceil(min(ms + modulation, 60000) × rate / 1000) samples; the modulation is
// clamped to ±60000 (non-finite 0) and a negative sum gives 0. `ms` is a
// sanitised control in 0..60000 and `rate` a sanitised node rate.
std::uint64_t samples(float ms, float modulation, float rate, const Fixed256& cap) noexcept;
}  // namespace exact_duration

inline constexpr std::size_t kTriggerDelayLanes = 32;

enum class TriggerCoupling : std::uint8_t { Independent = 0, Parallel = 1, Series = 2 };
enum class BusyRetrigger : std::uint8_t { Ignore = 0, Restart = 1, Extend = 2 };

struct TriggerLane {
  std::uint64_t countdown = 0;
  std::uint64_t pending_width = 0;
  std::uint64_t samples_left = 0;
  bool pending = false;
  bool chain = false;
};

struct TriggerLaneSettings {
  float delay_ms = 0.0f;
  float width_ms = 10.0f;
  float threshold = 0.5f;
  float hysteresis = 0.0f;
  BusyRetrigger retrigger = BusyRetrigger::Restart;
  float level = 1.0f;
};

// Controls: 0 coupling, 1 reset on note, per lane i 2+6i delay ms, 3+6i
// width ms, 4+6i threshold, 5+6i hysteresis, 6+6i busy retrigger, 7+6i level.
// Inputs: 0 bank reset, 1 enable, per lane 2+3i trigger, 3+3i delay and 4+3i
// width modulation (ms). Outputs: 0 any busy, 1 any started, per lane 2+3i
// level, 3+3i started, 4+3i busy.
class TriggerDelayNode {
 public:
  // Control thread. Lane count clamped to 1..32 (0 means 1); `connected`
  // one flag per input port; rate 8000..1,536,000 Hz (48000 when not finite).
  static TriggerDelayNode make(std::size_t lanes, std::span<const bool> connected, float sample_rate) noexcept;
  void render(std::span<const float> inputs, std::span<const float> controls, std::span<float> outputs) noexcept;
  // Voice reset and note start with "Reset bank on note".
  void reset() noexcept;

  const TriggerLane& lane(std::size_t i) const noexcept { return lanes_[i]; }
  float sample_rate() const noexcept { return rate_; }

 private:
  std::array<TriggerLane, kTriggerDelayLanes> lanes_{};
  std::uint8_t lane_count_ = 1;
  Fixed256 cap_{};
  float rate_ = 48000.0f;
  bool bank_reset_high_ = false;
  TriggerCoupling coupling_ = TriggerCoupling::Parallel;
  std::array<TriggerLaneSettings, kTriggerDelayLanes> settings_{};
  std::array<LevelDetector, kTriggerDelayLanes> triggers_{};
  std::array<bool, kTriggerDelayLanes> trigger_connected_{};
  bool reset_connected_ = false;
};

}  // namespace corvina::synth
