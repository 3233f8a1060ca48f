#pragma once
// A stereo sample shared read-only by every voice that plays it (the piano's
// resident attack prefixes, sampled layers). Immutable once built: at least
// one frame, both channels of one length, every value finite.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvina::synth {

struct PreparedSampleError {
  enum class Kind : std::uint8_t { ZeroSampleRate, ZeroFrames, ChannelLengthsDiffer };
  Kind kind = Kind::ZeroSampleRate;
  std::uint64_t left_frames = 0;
  std::uint64_t right_frames = 0;

  // "sample data has zero sample rate", "sample data has zero frames",
  // "stereo sample channel lengths differ: left={}, right={}".
  std::string text() const;
  bool operator==(const PreparedSampleError&) const = default;
};

class PreparedSample {
 public:
  // Control thread; may allocate. Takes both channels; non-finite values
  // become +0. Checked in order: zero rate, no frames, unequal lengths.
  static std::expected<std::shared_ptr<const PreparedSample>, PreparedSampleError> from_stereo(
      std::vector<float> left, std::vector<float> right, std::uint32_t sample_rate);

  // Any thread; wait-free reads of immutable data.
  std::span<const float> left() const noexcept { return left_; }
  std::span<const float> right() const noexcept { return right_; }
  std::uint64_t frame_count() const noexcept { return left_.size(); }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  // The synthesis memory budget it was admitted to; none when built without one.
  std::optional<std::uint64_t> budget_identity() const noexcept { return budget_identity_; }

 private:
  PreparedSample(std::vector<float> left, std::vector<float> right, std::uint32_t rate)
      : left_(std::move(left)), right_(std::move(right)), sample_rate_(rate) {}

  std::vector<float> left_;
  std::vector<float> right_;
  std::uint32_t sample_rate_ = 0;
  std::optional<std::uint64_t> budget_identity_;
};

using SharedPreparedSample = std::shared_ptr<const PreparedSample>;

}  // namespace corvina::synth
