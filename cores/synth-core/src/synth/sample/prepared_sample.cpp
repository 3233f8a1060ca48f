#include "synth/sample/prepared_sample.hpp"

#include <cmath>

#include "sync/text.hpp"

namespace corvina::synth {

std::string PreparedSampleError::text() const {
  switch (kind) {
    case Kind::ZeroSampleRate:
      return "sample data has zero sample rate";
    case Kind::ZeroFrames:
      return "sample data has zero frames";
    case Kind::ChannelLengthsDiffer:
      return sync::fill("stereo sample channel lengths differ: left={}, right={}", left_frames, right_frames);
    case Kind::Storage:
      return storage.text();
  }
  return "sample data is invalid";
}

std::expected<std::shared_ptr<const PreparedSample>, PreparedSampleError> PreparedSample::from_stereo(
    std::vector<float> left, std::vector<float> right, std::uint32_t sample_rate) {
  using Kind = PreparedSampleError::Kind;
  if (sample_rate == 0) return std::unexpected(PreparedSampleError{Kind::ZeroSampleRate});
  if (left.empty()) return std::unexpected(PreparedSampleError{Kind::ZeroFrames});
  if (left.size() != right.size()) {
    return std::unexpected(PreparedSampleError{Kind::ChannelLengthsDiffer, left.size(), right.size()});
  }
  for (auto* channel : {&left, &right}) {
    for (float& value : *channel) {
      if (!std::isfinite(value)) value = 0.0f;
    }
    channel->shrink_to_fit();
  }
  return std::shared_ptr<const PreparedSample>(new PreparedSample(std::move(left), std::move(right), sample_rate));
}

dsp::StorageSize PreparedSample::storage_size(std::uint64_t frames) noexcept {
  std::uint64_t channels = 0;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(frames, 2 * sizeof(float), &channels) ||
      __builtin_add_overflow(channels, sizeof(PreparedSample), &bytes)) {
    bytes = UINT64_MAX;
  }
  return {bytes, 3};
}

std::expected<std::shared_ptr<const PreparedSample>, PreparedSampleError> PreparedSample::from_stereo_in(
    std::vector<float> left, std::vector<float> right, std::uint32_t sample_rate,
    const dsp::SynthesisMemoryBudget& budget) {
  auto checked = from_stereo(std::move(left), std::move(right), sample_rate);
  if (!checked) return checked;
  // The checked sample is not handed out before its storage is admitted.
  const dsp::StorageSize size = storage_size((*checked)->frame_count());
  auto reservation = budget.reserve(size.bytes, size.allocations);
  if (!reservation) {
    PreparedSampleError e{PreparedSampleError::Kind::Storage};
    e.storage = reservation.error();
    return std::unexpected(e);
  }
  auto* sample = const_cast<PreparedSample*>(checked->get());
  sample->budget_identity_ = reinterpret_cast<std::uintptr_t>(budget.identity());
  sample->reservation_.emplace(std::move(*reservation));
  return checked;
}

std::expected<std::shared_ptr<const PreparedSample>, PreparedSampleError> PreparedSample::admitted_copy(
    const PreparedSample& sample, const dsp::SynthesisMemoryBudget& budget) {
  return from_stereo_in(std::vector<float>(sample.left_.begin(), sample.left_.end()),
                        std::vector<float>(sample.right_.begin(), sample.right_.end()), sample.sample_rate_, budget);
}

}  // namespace corvina::synth
