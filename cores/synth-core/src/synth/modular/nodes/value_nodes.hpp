#pragma once
// Event-driven value nodes that exist in both signal precisions:
//   SwitchState         the sequential switch (forward, reverse, ping-pong)
//   HoldBank            up to 32 sample-and-hold channels with their own clocks
//   SampleHoldBankNode  the binary32 bank, held inline
//   WideValueNode       the binary64 sample-and-hold, bank, switch and unit delay
// Audio thread for render/step/reset; no alloc, no lock. Building (make) is
// control thread and may allocate (the binary64 bank).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "synth/modular/nodes/utility_nodes.hpp"
#include "synth/trigger_delay/trigger_input.hpp"

namespace corvina::synth {

struct SwitchControls {
  std::uint8_t channels = 1;
  std::uint8_t start = 0;
  std::uint8_t direction_control = 0;
  float threshold = 0.5f;
  float width = 0.0f;

  static SwitchControls from_values(std::span<const float> controls) noexcept;
  static SwitchControls from_values_wide(std::span<const double> controls) noexcept;
  // Threshold ±16 (0.5 when not finite), width 0..32, channels 1..16, start
  // below channels.
  void normalise() noexcept;
};

struct SwitchStep {
  bool active = false;
  bool changed = false;
  bool wrapped = false;
  std::uint8_t index = 0;
};

struct SwitchState {
  bool ascending = true;
  std::uint8_t mode = 0;
  std::uint8_t index = 0;
  std::uint8_t count = 1;
  float threshold = 0.5f;
  float width = 0.0f;
  std::uint8_t channels = 1;
  std::uint8_t start = 0;
  std::uint8_t direction_control = 0;
  bool clock_high = false;
  bool reset_high = false;
  bool clock_connected = false;
  bool reset_connected = false;
  bool select_connected = false;

  // Build and voice reset: the controls, index at the reset stage, upward.
  void reinitialise(SwitchControls controls) noexcept;
  void load(SwitchControls controls) noexcept;
  // Absent inputs are null.
  SwitchStep step(const float* clock, const float* reset, bool run, const float* select) noexcept;
  SwitchStep step_wide(const double* clock, const double* reset, bool run, const double* select) noexcept;
};

struct SequentialSwitchNode {
  SwitchState state;
  // Inputs: 0 clock, 1 reset, 2 run, 3 select, 4.. channels (at least 4
  // input ports); `connected` holds one flag per input port.
  static SequentialSwitchNode make(std::span<const float> controls, std::span<const bool> connected) noexcept;
  // Outputs: 0 the selected channel, 1 index, 2 changed, 3 wrapped, 4.. gates.
  void render(std::span<const float> inputs, std::span<const float> controls, std::span<float> outputs) noexcept;
};

inline constexpr std::size_t kHoldBankChannels = 32;

template <class F>
struct HoldChannel {
  LevelDetector clock;
  bool reset_high = false;
  F held = F(0);
  float threshold = 0.5f;
  float width = 0.0f;
  float gain = 1.0f;
  float offset = 0.0f;
  float reset_value = 0.0f;
  std::uint8_t mode = 0;  // 0 rising, 1 falling, 2 both, 3 track high, 4 track low
  bool clock_connected = false;
  bool reset_connected = false;
};

// Inputs: 0 common clock, 1 bank reset, 2 enable; per channel j 3+3j value,
// 4+3j own clock, 5+3j own reset. Outputs: 0 any captured, 1 any tracking;
// per channel k: 2+4k held, 3+4k mapped, 4+4k captured, 5+4k tracking.
template <class F>
struct HoldBank {
  std::array<HoldChannel<F>, kHoldBankChannels> channel{};
  std::uint8_t channels = 1;
  bool global_reset_high = false;
  bool initialised = false;
  bool reset_connected = false;

  // Channel count clamped to 1..32; `connected` one flag per input port.
  void build(std::size_t count, std::span<const bool> connected) noexcept;
  // The next frame loads every channel's reset value.
  void clear() noexcept;
  template <class C>
  void step(std::span<const F> inputs, std::span<const C> controls, std::span<F> outputs) noexcept;
};
using HoldBank64 = HoldBank<double>;

struct SampleHoldBankNode {
  HoldBank<float> bank;
  static SampleHoldBankNode make(std::size_t channels, std::span<const bool> connected) noexcept;
  void render(std::span<const float> inputs, std::span<const float> controls, std::span<float> outputs) noexcept;
  void reset() noexcept { bank.clear(); }
};

struct WideUnitDelay {
  double value = 0.0;
};

class WideValueNode {
 public:
  using State = std::variant<SampleHoldState<double>, std::unique_ptr<HoldBank64>, SwitchState, WideUnitDelay>;

  WideValueNode() = default;
  // Control thread; may allocate. Kind 22 sample-and-hold, 23 bank (channels
  // in the second byte), 28 switch, 30 unit delay.
  static WideValueNode make(std::uint32_t kind_word, std::span<const double> controls,
                            std::span<const bool> connected);
  static WideValueNode make_c32(std::uint32_t kind_word, std::span<const float> controls,
                                std::span<const bool> connected);

  void render(std::span<const double> inputs, std::span<const double> controls, std::span<double> outputs) noexcept;
  void render_c32(std::span<const double> inputs, std::span<const float> controls,
                  std::span<double> outputs) noexcept;
  void reset(std::span<const double> controls) noexcept;
  void reset_c32(std::span<const float> controls) noexcept;
  // Note start, with the voice's smoothed binary32 control values.
  void reset_on_note(std::span<const float> controls) noexcept;
  // Checkpoint copy into a twin of the same family member; a bank is copied
  // into this node's own allocation. Audio thread; no alloc, no lock.
  void copy_from(const WideValueNode& source) noexcept;

  const State& state() const noexcept { return state_; }
  // The held sample of the unit-delay member, null for the others.
  WideUnitDelay* unit_delay() noexcept { return std::get_if<WideUnitDelay>(&state_); }

 private:
  template <class C>
  static WideValueNode build(std::uint32_t kind_word, std::span<const C> controls, std::span<const bool> connected);
  template <class C>
  void frame(std::span<const double> inputs, std::span<const C> controls, std::span<double> outputs) noexcept;
  template <class C>
  void reset_with(std::span<const C> controls) noexcept;

  State state_{};
};

}  // namespace corvina::synth
