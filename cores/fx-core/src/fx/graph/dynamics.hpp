#pragma once
// Level shaping: the linked-channel compressor with a parallel dry/wet, the
// linked-bus dynamics (switchable compressor and sample-peak guard) and the
// soft clipper with four curves. Fixed records, no history.
#include <array>
#include <cstdint>

#include "fx/graph/document.hpp"

namespace corvina::fx {

// Threshold, ratio, attack, release, knee, makeup; clamped binary32.
struct CompressorSettings {
  float threshold = -20.0f;
  float ratio = 4.0f;
  float attack = 10.0f;
  float release = 120.0f;
  float knee = 6.0f;
  float makeup = 0.0f;
  // Non-finite values take their defaults, then each is clamped.
  static CompressorSettings clamped(const std::array<double, 6>& raw) noexcept;
};

// The gain computer shared by both compressors: the envelope in dB and its
// coefficients. audio thread; no alloc, no lock
struct GainComputer {
  float attack_coeff = 1.0f;
  float release_coeff = 1.0f;
  float envelope = 0.0f;
  void set(const CompressorSettings& s, float rate) noexcept;
  // Returns the linear gain for this frame.
  float step(const CompressorSettings& s, float l, float r) noexcept;
  // The static target gain change in dB for a peak.
  static float target_db(const CompressorSettings& s, float peak) noexcept;
};

struct CompressorState {
  std::array<float, 6> raw{};
  CompressorSettings settings{};
  float rate = 1000.0f;
  GainComputer computer{};
  float makeup_gain = 1.0f;
  double dry_wet = 1.0;

  // control thread (and audio thread); no alloc
  CompressorState(const std::array<double, 7>& initial, float rate) noexcept;
  // audio thread; no alloc, no lock
  void apply_parameters(const std::array<double, 7>& values) noexcept;
  void process(float& l, float& r) noexcept;
  void reset() noexcept { computer.envelope = 0.0f; }

 private:
  void take(const std::array<float, 6>& raw_values) noexcept;
};

struct StereoBusState {
  bool compressor_on = false;
  CompressorSettings settings{};
  float compressor_rate = 48000.0f;
  GainComputer computer{};
  float makeup_gain = 1.0f;
  float ceiling = 0.95f;
  float guard_release_coeff = 1.0f;
  float guard_gain = 1.0f;
  float rate = 48000.0f;
  std::array<double, 9> raw{};

  StereoBusState(const std::array<double, 9>& initial, float rate) noexcept;
  // audio thread; no alloc, no lock
  void apply_parameters(const std::array<double, 9>& values) noexcept;
  void process(float& l, float& r) noexcept;
  void reset() noexcept;

 private:
  void apply(const std::array<double, 9>& values, bool forced) noexcept;
};

struct SoftClipperState {
  struct Channel {
    float drive_gain = 1.0f;
    float output_gain = 1.0f;
    SoftClipMode curve = SoftClipMode::cubic;
  };
  std::array<Channel, 2> channels{};
  std::array<float, 2> applied{};  // drive dB, output gain

  SoftClipperState(SoftClipMode mode, double drive_db, double output_gain) noexcept;
  // audio thread; no alloc, no lock
  void apply_parameters(double drive_db, double output_gain) noexcept;
  void process(float& l, float& r) const noexcept;
  bool is_quiet() const noexcept;
  // The curve alone, for one driven sample: every result lies within ±1.
  static float curve(SoftClipMode mode, float x) noexcept;
};

}  // namespace corvina::fx
