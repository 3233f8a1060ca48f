/*
 * Brings tracks to one common latency. The tracks' latencies go through LatencyPlan::target, and
 * its result goes with a track's own latency into AlignmentDelay::make, which chooses no delay, a
 * whole-sample ring or a 64-tap fractional read. process then runs once per frame and relies on
 * the length, offset and kernel that make settled, without checking them again.
 */
#include "synth/latency/alignment.hpp"

#include <cmath>

#include "dsp/delay/fractional.hpp"
#include "sync/fatal.hpp"
#include "sync/saturating.hpp"
#include "sync/text.hpp"

namespace corvina::synth {

float modular_track_latency(std::uint8_t quality, std::optional<std::uint32_t> delay) noexcept {
  static constexpr float kBase[3] = {0.0f, 19.0f, 24.5f};
  static constexpr float kFactor[3] = {1.0f, 2.0f, 4.0f};
  const std::size_t q = quality < 3 ? quality : 2;
  float latency = kBase[q];
  // Quality 1 with a delay of 64 gives 19 + 64 * 0.03125 / 2 = 20.
  if (delay) latency += static_cast<float>(*delay) * 0.03125f / kFactor[q];
  return latency;
}

namespace {
bool valid_latency(float latency) { return std::isfinite(latency) && latency >= 0.0f && latency <= 65536.0f; }
}  // namespace

float LatencyPlan::target(std::span<const float> latencies) {
  float m = 0.0f;
  for (float latency : latencies) {
    if (!valid_latency(latency)) sync::fatal(sync::fill("invalid instrument latency: {}", latency));
    if (latency > m) m = latency;
  }
  for (float latency : latencies) {
    const float d = m - latency;
    // One fractional difference raises the target for all tracks, because make refuses a
    // fractional delay below 32 frames. Latencies 0, 19 and 24.5 lie 24.5, 5.5 and 0 below the
    // maximum, so the target is 56.5.
    if (d - std::trunc(d) != 0.0f) return m + 32.0f;
  }
  return m;
}

std::expected<AlignmentDelay, ResourceAdmissionError> AlignmentDelay::make(float own_latency, float target,
                                                                          const dsp::SynthesisMemoryBudget* budget) {
  using dsp::StorageLayoutError;
  if (!valid_latency(own_latency) || !std::isfinite(target) || target < own_latency)
    return std::unexpected(ResourceAdmissionError::from_layout(StorageLayoutError::InvalidShape));
  AlignmentDelay delay;
  delay.own_latency_ = own_latency;
  const float d = target - own_latency;
  delay.delay_ = d;
  if (d == 0.0f) return delay;

  const auto n = sync::sat_cast<std::uint64_t>(std::floor(d));
  const float frac = d - std::trunc(d);
  if (frac == 0.0f) {
    delay.length_ = n;
    delay.kind_ = Kind::Integer;
  } else {
    if (n < 32) return std::unexpected(ResourceAdmissionError::from_layout(StorageLayoutError::InvalidShape));
    if (n > UINT64_MAX - 33)
      return std::unexpected(ResourceAdmissionError::from_layout(StorageLayoutError::CapacityOverflow));
    // The taps read n - 31 to n + 32 frames back, and the newest frame needs a place too. For d =
    // 37.5, n is 37, the length 70 and the first tap 6 frames back.
    delay.length_ = n + 33;
    delay.tap_offset_ = n - 31;
    delay.kind_ = Kind::Fractional;
  }
  if (delay.length_ >= (std::uint64_t{1} << 60))
    return std::unexpected(ResourceAdmissionError::from_layout(StorageLayoutError::CapacityOverflow));
  // frac is in (0, 1) here: a whole-sample delay builds no kernel.
  if (delay.kind_ == Kind::Fractional) delay.kernel_ = dsp::FractionalDelay::make(frac).taps;
  // Reserved before the ring is allocated, so a refusal costs no ring memory. The length bound
  // above keeps the byte product from overflowing.
  if (budget) {
    auto reserved = budget->reserve(delay.length_ * 8, 1);
    if (!reserved) return std::unexpected(ResourceAdmissionError::from_storage(reserved.error()));
    delay.reservation_ = std::move(*reserved);
  }
  delay.ring_.assign(static_cast<std::size_t>(delay.length_), StereoFrame{});
  return delay;
}

StereoFrame AlignmentDelay::process(float left, float right) noexcept {
  if (kind_ == Kind::None) return {left, right};
  // Read before the overwrite: this frame is length_ frames old, which is already the whole output
  // of an integer delay.
  const StereoFrame old = ring_[position_];
  ring_[position_] = {left, right};
  const bool was_sound = old.left != 0.0f || old.right != 0.0f;
  const bool is_sound = left != 0.0f || right != 0.0f;
  // Only the replaced and the new frame can change the count, so the ring is never scanned.
  nonzero_frames_ = nonzero_frames_ + (is_sound ? 1 : 0) - (was_sound ? 1 : 0);
  StereoFrame out = old;
  if (kind_ == Kind::Fractional) {
    double gl = 0.0;
    double gr = 0.0;
    // Adding length_ before subtracting keeps the unsigned index from wrapping below zero.
    const std::uint64_t s = (position_ + length_ - tap_offset_ % length_) % length_;
    for (std::uint64_t i = 0; i < 32; ++i) {
      const StereoFrame& a = ring_[(s + length_ * 2 - (2 * i) % length_) % length_];
      const StereoFrame& b = ring_[(s + length_ * 2 - (2 * i + 1) % length_) % length_];
      gl = (gl + static_cast<double>(a.left) * kernel_[2 * i]) + static_cast<double>(b.left) * kernel_[2 * i + 1];
      gr = (gr + static_cast<double>(a.right) * kernel_[2 * i]) + static_cast<double>(b.right) * kernel_[2 * i + 1];
    }
    out = {static_cast<float>(gl), static_cast<float>(gr)};
  }
  if (++position_ == length_) position_ = 0;
  return out;
}

}  // namespace corvina::synth
