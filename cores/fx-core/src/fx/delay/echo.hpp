#pragma once
// Stereo echo: one circular binary32 history per channel read at a gliding
// fractional delay (linear interpolation), a one-pole lowpass in the feedback
// path, optional ping-pong crossing, smoothed feedback and dry/wet.
#include <cstdint>
#include <vector>

namespace corvina::fx {

struct EchoParameters {
  double delay_ms = 350.0;
  double feedback = 0.35;
  double mix = 0.25;
  double damping_hz = 4500.0;
  double slew_ms = 80.0;
  bool ping_pong = false;
};

struct EchoState {
  std::uint64_t write_pos = 0;
  double rate = 48000.0;
  double delay = 1.0;
  double delay_target = 1.0;
  double delay_coeff = 1.0;
  double feedback = 0.35;
  double feedback_target = 0.35;
  double feedback_coeff = 1.0;
  double mix = 0.25;
  double mix_target = 0.25;
  double mix_coeff = 1.0;
  double damping_coeff = 1.0;
  double damped[2] = {0.0, 0.0};
  std::vector<float> history_left{};
  std::uint64_t nonzero_left = 0;
  std::vector<float> history_right{};
  std::uint64_t nonzero_right = 0;
  bool ping_pong = false;
  bool started = false;

  // Allocates both histories of `frames` samples. control thread; may allocate
  EchoState(std::uint64_t frames, double rate, const EchoParameters& initial);

  // audio thread; no alloc, no lock
  void apply_parameters(const EchoParameters& p) noexcept;
  // One frame in place. audio thread; no alloc, no lock
  void process_frame(float& left, float& right) noexcept;
  // min(lengths) frames in place. audio thread; no alloc, no lock
  void process(float* left, float* right, std::size_t left_len, std::size_t right_len) noexcept;
  // audio thread; no alloc, no lock
  void reset() noexcept;
  bool is_silent() const noexcept {
    return nonzero_left == 0 && nonzero_right == 0 && damped[0] == 0.0 && damped[1] == 0.0;
  }
};

// History frames per channel of an echo at a rate: max(F, 12) + 4, F the
// capacity in frames (binary32, saturating). Zero when it cannot be addressed.
std::uint64_t echo_history_frames(float maximum_delay_ms, float sample_rate) noexcept;

}  // namespace corvina::fx
