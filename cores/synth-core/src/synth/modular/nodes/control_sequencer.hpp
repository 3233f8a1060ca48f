#pragma once
// The control sequencer node: 1..32 steps of three row values, a duration
// multiplier, a gate fraction and a step mode (normal, skip, stop), advanced
// by an external clock or its own compensated internal clock, forward,
// reverse or ping-pong, once or looping; trigger inputs select steps, a
// position input sets the step, reset/start/stop control the run.
// Audio thread for render and reset; no alloc, no lock.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "synth/modular/nodes/value_nodes.hpp"

namespace corvina::synth {

inline constexpr std::size_t kSequencerSteps = 32;

enum class SequencerRunState : std::uint8_t { Running = 0, Stopped = 1, Halted = 2, Finished = 3, NoPlayableStep = 4 };
enum class StepMode : std::uint8_t { Normal = 0, Skip = 1, Stop = 2 };

struct SequencerStep {
  std::array<float, 3> rows{};
  float multiplier = 1.0f;  // sanitised on entry
  float fraction = 0.5f;
  StepMode mode = StepMode::Normal;
};

struct SequencerHeader {
  float rate = 4.0f;
  float threshold = 0.5f;
  float hysteresis = 0.0f;
  std::uint8_t active = 1;
  std::uint8_t reset_step = 0;
  std::uint8_t direction = 0;  // 0 forward, 1 reverse, 2 ping-pong
  bool loop = true;
};

// Inputs: 0 clock, 1 reset, 2 run, 3 position, 4 rate modulation, 5 start,
// 6 stop, 7.. step selects. Outputs: 0..2 rows, 3 index, 4 gate, 5 step
// changed, 6 wrapped, 7 stopped, 8 phase, 9 end reached, 10.. one-hot step.
class ControlSequencerNode {
 public:
  // Control thread. Steps clamped to 1..32; `connected` one flag per input.
  static ControlSequencerNode make(std::size_t steps, std::span<const float> controls,
                                   std::span<const bool> connected, float sample_rate) noexcept;
  void render(std::span<const float> inputs, std::span<const float> controls, std::span<float> outputs) noexcept;
  void reset(std::span<const float> controls) noexcept;
  void copy_from(const ControlSequencerNode& twin) noexcept { *this = twin; }

  std::uint8_t index() const noexcept { return index_; }
  SequencerRunState run_state() const noexcept { return run_state_; }
  bool running() const noexcept { return running_; }

 private:
  void read_controls(std::span<const float> controls) noexcept;
  std::uint8_t reset_index() const noexcept;
  bool at_end() const noexcept;
  void move(bool allow_wrap) noexcept;
  void plain_entry() noexcept;
  void load_step(bool restart) noexcept;
  void skipping_entry(bool restart, std::optional<std::uint8_t> remembered, bool allow_wrap) noexcept;
  void advance(bool restart) noexcept;
  void restart_at_reset_step() noexcept;

  double sample_rate_ = 48000.0;
  double length_ = 48000.0;
  double phase_ = 0.0;
  double compensation_ = 0.0;
  SequencerHeader header_{};
  SequencerRunState run_state_ = SequencerRunState::Running;
  StepMode mode_ = StepMode::Normal;
  LevelDetector clock_, reset_, start_, stop_;
  std::array<LevelDetector, kSequencerSteps> select_{};
  bool heading_forward_ = true;
  std::uint8_t index_ = 0;
  std::uint8_t count_ = 1;
  bool entered_ = false;
  bool running_ = true;
  bool changed_ = false;
  bool wrapped_ = false;
  bool ended_ = false;
  std::uint8_t steps_ = 1;
  std::array<SequencerStep, kSequencerSteps> step_{};
  std::array<bool, 7 + kSequencerSteps> connected_{};
};

}  // namespace corvina::synth
