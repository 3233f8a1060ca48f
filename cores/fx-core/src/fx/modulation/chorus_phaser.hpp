#pragma once
// The modulation effects: a multi-voice chorus (Catmull-Rom reads of a short
// history at sine-modulated delays) and an allpass phaser (2..12 second-order
// allpass stages swept between 200 and 2000 Hz). Two identical channel states
// per node, modulated in step.
#include <array>
#include <cstdint>
#include <vector>

namespace corvina::fx {

// Voices, LFO rate, depth, spread, dry/wet, base delay, maximum excursion.
using ChorusValues = std::array<double, 7>;

struct ChorusChannel {
  std::vector<float> history{};
  std::uint64_t nonzero = 0;
  std::uint64_t write_pos = 0;
  std::uint32_t voices = 3;
  float lfo_rate = 0.8f;
  float spread = 0.7f;
  float base_delay = 14.0f;
  float excursion = 6.0f;
  float phase = 0.0f;
  float rate = 48000.0f;
  float depth = 0.5f;
  float depth_target = 0.5f;
  float depth_coeff = 1.0f;
  float mix = 0.35f;
  float mix_target = 0.35f;
  float mix_coeff = 1.0f;

  // control thread; may allocate
  ChorusChannel(std::uint64_t frames, float rate, const ChorusValues& initial);
  // `values[0]` is the whole voice count. audio thread; no alloc, no lock
  void apply_parameters(const ChorusValues& values) noexcept;
  float process(float x) noexcept;
  void reset() noexcept;
};

struct ChorusState {
  ChorusChannel left;
  ChorusChannel right;
  std::array<float, 7> applied{};

  ChorusState(std::uint64_t frames, float rate, const ChorusValues& initial);
  // Raw values as the catalogue delivers them; applied to both channels when
  // they changed. audio thread; no alloc, no lock
  void apply_parameters(const ChorusValues& values) noexcept;
  void process(float& l, float& r) noexcept {
    l = left.process(l);
    r = right.process(r);
  }
  void reset() noexcept {
    left.reset();
    right.reset();
  }
  bool is_silent() const noexcept { return left.nonzero == 0 && right.nonzero == 0; }
};

// Chorus history frames per channel at a rate: ceil(60 x rate / 1000) + 8.
std::uint64_t chorus_history_frames(float sample_rate) noexcept;

// LFO rate, depth, feedback, dry/wet.
using PhaserValues = std::array<double, 4>;

struct PhaserChannel {
  std::vector<float> x1{}, x2{}, y1{}, y2{};
  std::uint32_t stages = 0;
  float angle = 0.0f;
  float lfo_rate = 0.3f;
  float depth = 0.8f;
  float feedback = 0.5f;
  float dry_wet = 0.6f;
  float rate = 48000.0f;

  PhaserChannel(std::uint32_t stages, float rate, const PhaserValues& initial);
  void take(const std::array<float, 4>& v) noexcept;
  // audio thread; no alloc, no lock
  float process(float x) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept;
};

struct PhaserState {
  PhaserChannel left;
  PhaserChannel right;
  std::array<float, 4> applied{};

  PhaserState(std::uint32_t stages, float rate, const PhaserValues& initial);
  // audio thread; no alloc, no lock
  void apply_parameters(const PhaserValues& values) noexcept;
  void process(float& l, float& r) noexcept {
    l = left.process(l);
    r = right.process(r);
  }
  void reset() noexcept {
    left.reset();
    right.reset();
  }
  bool is_silent() const noexcept { return left.is_silent() && right.is_silent(); }
};

}  // namespace corvina::fx
