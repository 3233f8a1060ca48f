#pragma once
// Plate reverb: predelay, four input diffusers, a four-line feedback delay
// network (damping lowpass, 25 Hz DC blocker and a modulated allpass per line)
// mixed through a Householder matrix scaled by the decay, two output allpasses
// per channel. All buffers are binary32 and count their non-zero samples.
#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "dsp/memory/resources.hpp"

namespace corvina::fx {

struct ReverbLayout {
  float rate = 48000.0f;  // clamped rate the lengths were formed at
  std::uint64_t predelay = 0;
  std::array<std::uint64_t, 4> diffusers{};
  std::array<std::uint64_t, 4> lines{};
  std::array<std::uint64_t, 4> line_bases{};     // b_i
  std::array<std::uint64_t, 4> line_allpasses{};  // b_i + K + 1
  std::uint64_t output_a = 0;
  std::uint64_t output_b = 0;
  std::uint64_t excursion = 0;  // K
  std::array<double, 4> increments{};

  // control thread; no alloc
  static std::expected<ReverbLayout, dsp::StorageLayoutError> make(float sample_rate);
  // Bytes of every buffer; the buffer count is kBuffers.
  std::uint64_t history_bytes() const noexcept;
  static constexpr std::uint64_t kBuffers = 1 + 4 + 4 + 4 + 4;
};

// One buffer with its position and non-zero count.
struct ReverbBuffer {
  std::vector<float> z{};
  std::uint64_t pos = 0;
  std::uint64_t nonzero = 0;
  explicit ReverbBuffer(std::uint64_t length) : z(length, 0.0f) {}
  void write(std::uint64_t at, float value) noexcept {
    nonzero = nonzero + (value != 0.0f ? 1u : 0u) - (z[at] != 0.0f ? 1u : 0u);
    z[at] = value;
  }
  void clear() noexcept;
};

struct ReverbState {
  ReverbBuffer predelay_buffer;
  std::array<ReverbBuffer, 4> diffusers;
  std::array<ReverbBuffer, 4> lines;
  std::array<ReverbBuffer, 4> line_allpasses;
  std::array<std::uint64_t, 4> line_bases{};
  std::array<ReverbBuffer, 4> outputs;  // A left, A right, B left, B right
  std::array<float, 4> lowpass{};
  std::array<float, 4> dc{};
  std::array<double, 4> phase{};
  float damping_coeff = 0.0f;
  float dc_coeff = 0.0f;
  std::uint64_t excursion = 0;
  std::array<double, 4> increments{};
  // Each line's modulated tap, with how far its LFO phase may travel before
  // the tap could round to another frame: |Δ sin| ≤ |Δ phase|, so within that
  // travel the sine need not be evaluated to know the tap.
  std::array<std::uint64_t, 4> lfo_taps{};
  std::array<double, 4> lfo_travel{};
  std::array<double, 4> lfo_slack{-1.0, -1.0, -1.0, -1.0};
  float decay = 0.8f;
  float damping = 0.4f;
  float mix = 0.3f;
  float predelay_ms = 20.0f;
  float rate = 48000.0f;
  // The predelay in frames, floor(predelay_ms × rate / 1000), formed when
  // the time is set rather than every frame.
  std::uint64_t predelay_frames = 0;

  // control thread; may allocate
  explicit ReverbState(const ReverbLayout& layout);
  // audio thread; no alloc, no lock
  void apply_parameters(double decay, double damping, double mix, double predelay) noexcept;
  // audio thread; no alloc, no lock
  void process(float& left, float& right) noexcept;
  // `count` frames in place, the same as frame by frame. audio thread; no alloc, no lock
  void process(float* left, float* right, std::size_t count) noexcept;
  // audio thread; no alloc, no lock
  void reset() noexcept;
  bool is_silent() const noexcept;

 private:
  static constexpr std::size_t kStretch = 32;
  void stretch(float* left, float* right, std::size_t count) noexcept;
};

}  // namespace corvina::fx
