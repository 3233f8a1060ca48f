#pragma once
// Latency alignment: every track's output is delayed up to one common
// target latency so that notes played together on different tracks sound
// together. Built on a control thread; processed on the rendering thread.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/instrument/errors.hpp"
#include "synth/stereo_frame.hpp"

namespace corvina::synth {

// The latency of a modular track: base[q] + d * 0.03125 / factor[q] for the
// oversampling quality q (0..2, larger counts as 2) and the document's extra
// delay d. any thread; no alloc, no lock
float modular_track_latency(std::uint8_t quality, std::optional<std::uint32_t> delay) noexcept;

struct LatencyPlan {
  // The largest latency, plus 32 frames when any track's difference to it
  // has a fractional part. An invalid latency (non-finite, outside 0..65536)
  // is fatal. control thread
  static float target(std::span<const float> latencies);
};

class AlignmentDelay {
 public:
  enum class Kind : std::uint8_t { None, Integer, Fractional };

  // A delay of target - own latency frames, its ring reserved in `budget`
  // when one is given. control thread; allocates
  static std::expected<AlignmentDelay, ResourceAdmissionError> make(float own_latency, float target,
                                                                    const dsp::SynthesisMemoryBudget* budget);

  // audio thread; no alloc, no lock
  StereoFrame process(float left, float right) noexcept;
  // Whether any ring frame still holds a non-zero sample.
  bool holds_sound() const noexcept { return nonzero_frames_ != 0; }

  Kind kind() const noexcept { return kind_; }
  std::uint64_t length() const noexcept { return length_; }
  std::uint64_t tap_offset() const noexcept { return tap_offset_; }
  float own_latency() const noexcept { return own_latency_; }
  float delay() const noexcept { return delay_; }
  // The 64 taps of a fractional delay (zero otherwise).
  const std::array<float, 64>& kernel() const noexcept { return kernel_; }

 private:
  std::vector<StereoFrame> ring_;
  std::uint64_t length_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t nonzero_frames_ = 0;
  std::uint64_t tap_offset_ = 0;
  Kind kind_ = Kind::None;
  std::array<float, 64> kernel_{};
  std::optional<dsp::SynthesisReservation> reservation_;
  float own_latency_ = 0.0f;
  float delay_ = 0.0f;
};

}  // namespace corvina::synth
