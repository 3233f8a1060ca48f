#pragma once
// The unison node: 1 to 16 band-limited oscillators of one waveform around a
// common pitch, detuned and panned symmetrically by their spread positions,
// with a gain of n^(−exponent). Per-oscillator exponentials and square roots
// are cached on the exact values feeding them.
// Inputs: 0 Hz, 1 semitones, 2 Hz offset, 3 pulse-width offset, 4 detune
// offset (cents), 5 spread offset. Outputs: left, right, then each oscillator.
#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "synth/instruments/models/bandlimited_oscillator.hpp"

namespace corvina::synth {

inline constexpr std::size_t kUnisonMaxOscillators = 16;

struct UnisonOscillator {
  double position = 0.0;
  double cents = std::numeric_limits<double>::quiet_NaN();
  double ratio = 1.0;
  double pan = std::numeric_limits<double>::quiet_NaN();
  double left = 1.0, right = 1.0;
  BandlimitedOscillator osc;
};

namespace unison {
// Control thread; no alloc. n records with their spread positions.
std::array<UnisonOscillator, kUnisonMaxOscillators> build_oscillators(std::size_t n, float rate,
                                                                      std::uint8_t waveform) noexcept;
}

class UnisonNode {
 public:
  // Control thread; no alloc. n must be 1..16 (fatal otherwise).
  static UnisonNode make(std::size_t n, std::uint8_t waveform, std::span<const float> controls, float rate) noexcept;
  // Audio thread; no alloc, no lock. outputs.size() must be n + 2.
  void render(std::span<const float> inputs, std::span<const float> controls, std::span<float> outputs) noexcept;
  void restart_phases(std::span<const float> controls) noexcept;
  void copy_from(const UnisonNode& twin) noexcept;

  std::size_t count() const noexcept { return n_; }
  const UnisonOscillator& oscillator(std::size_t i) const noexcept { return oscillators_[i]; }

 private:
  std::array<UnisonOscillator, kUnisonMaxOscillators> oscillators_{};
  std::size_t n_ = 1;
  double max_frequency_ = 21600.0;
  double count_gain_ = 1.0;
  float gain_exponent_ = std::numeric_limits<float>::quiet_NaN();
  float semitones_ = std::numeric_limits<float>::quiet_NaN();
  float pitch_ratio_ = 1.0f;
};

}  // namespace corvina::synth
