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

}  // namespace corvina::synth
