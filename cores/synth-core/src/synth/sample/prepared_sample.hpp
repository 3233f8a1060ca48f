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

#include "dsp/memory/resources.hpp"

namespace corvina::synth {

struct PreparedSampleError {
  enum class Kind : std::uint8_t { ZeroSampleRate, ZeroFrames, ChannelLengthsDiffer, Storage };
  Kind kind = Kind::ZeroSampleRate;
  std::uint64_t left_frames = 0;
  std::uint64_t right_frames = 0;
  dsp::SynthesisStorageError storage{};  // Storage only: the budget's refusal

  // "sample data has zero sample rate", "sample data has zero frames",
  // "stereo sample channel lengths differ: left={}, right={}", or the
  // storage error's own text.
  std::string text() const;
  bool operator==(const PreparedSampleError&) const = default;
};

class PreparedSample {
 public:
  // Control thread; may allocate. Takes both channels; non-finite values
  // become +0. Checked in order: zero rate, no frames, unequal lengths.
  static std::expected<std::shared_ptr<const PreparedSample>, PreparedSampleError> from_stereo(
      std::vector<float> left, std::vector<float> right, std::uint32_t sample_rate);
  // The same checks, then the sample's storage (the object and its two
  // channels) is reserved in the budget before anything is kept; the sample
  // holds the reservation and names the budget as the one it was admitted
  // to. A refusal is a Storage error.
  static std::expected<std::shared_ptr<const PreparedSample>, PreparedSampleError> from_stereo_in(
      std::vector<float> left, std::vector<float> right, std::uint32_t sample_rate,
      const dsp::SynthesisMemoryBudget& budget);
  // The same checks for a sample whose storage its builder reserved first
  // (`paid`, exactly `storage_size` of its frames); it holds the reservation
  // and names its budget.
  static std::expected<std::shared_ptr<const PreparedSample>, PreparedSampleError> from_stereo_paid(
      std::vector<float> left, std::vector<float> right, std::uint32_t sample_rate, dsp::SynthesisReservation paid);
  // A copy of a prepared sample admitted to the budget, as above.
  static std::expected<std::shared_ptr<const PreparedSample>, PreparedSampleError> admitted_copy(
      const PreparedSample& sample, const dsp::SynthesisMemoryBudget& budget);
  // What a sample of that many frames takes: the shared block holding the
  // object and its count, and its two channels.
  static dsp::StorageSize storage_size(std::uint64_t frames) noexcept;

  // Any thread; wait-free reads of immutable data.
  std::span<const float> left() const noexcept { return left_; }
  std::span<const float> right() const noexcept { return right_; }
  std::uint64_t frame_count() const noexcept { return left_.size(); }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  // The synthesis memory budget it was admitted to; none when built without one.
  std::optional<std::uint64_t> budget_identity() const noexcept { return budget_identity_; }

  // Public for std::allocate_shared, but only the factories above can name
  // the key.
 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  PreparedSample(Key, std::vector<float> left, std::vector<float> right, std::uint32_t rate)
      : left_(std::move(left)), right_(std::move(right)), sample_rate_(rate) {}

 private:
  void keep(dsp::SynthesisReservation reservation) noexcept;

  std::vector<float> left_;
  std::vector<float> right_;
  std::uint32_t sample_rate_ = 0;
  std::optional<std::uint64_t> budget_identity_;
  // Keeps the budget alive as long as the sample names it.
  std::optional<dsp::SynthesisReservation> reservation_;
};

using SharedPreparedSample = std::shared_ptr<const PreparedSample>;

}  // namespace corvina::synth
