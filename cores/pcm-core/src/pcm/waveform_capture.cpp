/*
 * Cuts incoming frames into blocks and publishes them: write stages frames one by one, and
 * finish_block stamps a full block and pushes it. The frame count, sequence and staged block are
 * plain members, so write must not run on two threads at once. What the reader may look at goes
 * through the ring or atomics.
 */
#include "pcm/waveform_capture.hpp"

#include <limits>

#include "sync/saturating.hpp"

namespace corvina::pcm {

std::string_view capture_error_text(CaptureError e) noexcept {
  switch (e) {
    case CaptureError::UnequalChannels: return "waveform capture channels have unequal lengths";
    case CaptureError::InvalidSampleRate: return "waveform capture sample rate must be 8000..=384000 Hz";
  }
  return "waveform capture error";
}

std::shared_ptr<WaveformCapture> WaveformCapture::create(std::uint64_t ring_blocks) {
  return std::shared_ptr<WaveformCapture>(new WaveformCapture(ring_blocks));
}

WaveformCaptureWriter::WaveformCaptureWriter(std::shared_ptr<WaveformCapture> shared) : shared_(std::move(shared)) {}

void WaveformCaptureWriter::detach() noexcept {
  // Release pairs with the acquire in writer_attached(), so a reader that sees 0 also sees the
  // blocks pushed before it.
  if (shared_) shared_->writer_attached_.store(0, std::memory_order_release);
}

std::expected<void, CaptureError> WaveformCaptureWriter::write(std::span<const float> left,
                                                               std::span<const float> right,
                                                               std::uint32_t sample_rate) noexcept {
  if (left.size() != right.size()) return std::unexpected(CaptureError::UnequalChannels);
  if (sample_rate < 8000 || sample_rate > 384000) return std::unexpected(CaptureError::InvalidSampleRate);

  std::uint64_t fill = fill_.load(std::memory_order_relaxed);
  // sample_rate_ starts at 0, outside the accepted range, so the first valid write also comes
  // through here and generations start at 1.
  if (sample_rate != sample_rate_) {
    // The partial block belongs to the old rate: it is discarded.
    fill = 0;
    fill_.store(0, std::memory_order_release);
    frame_count_ = 0;
    // At the maximum the generation stays put instead of wrapping to 0, and the attached flag is
    // cleared.
    if (rate_generation_ == std::numeric_limits<std::uint64_t>::max()) {
      shared_->writer_attached_.store(0, std::memory_order_release);
    } else {
      ++rate_generation_;
      shared_->rate_generation_.store(rate_generation_, std::memory_order_release);
    }
    sample_rate_ = sample_rate;
  }

  for (std::size_t i = 0; i < left.size(); ++i) {
    if (fill == 0) block_.first_frame = frame_count_;
    block_.left[fill] = left[i];
    block_.right[fill] = right[i];
    ++fill;
    if (fill == kCaptureBlockFrames) {
      fill_.store(fill, std::memory_order_release);
      finish_block();
      fill = 0;
    }
    fill_.store(fill, std::memory_order_release);
    frame_count_ = sync::sat_add<std::uint64_t>(frame_count_, 1);
  }
  return {};
}

void WaveformCaptureWriter::finish_block() noexcept {
  // Counting before the push makes a dropped block leave a gap in the sequence.
  block_sequence_ = sync::sat_add<std::uint64_t>(block_sequence_, 1);
  block_.block_sequence = block_sequence_;
  block_.rate_generation = rate_generation_;
  block_.sample_rate = sample_rate_;
  if (!shared_->ring().try_push(block_)) {
    // A separate load and store are enough, since no other code writes dropped_.
    const std::uint64_t dropped = shared_->dropped_.load(std::memory_order_relaxed);
    shared_->dropped_.store(sync::sat_add<std::uint64_t>(dropped, 1), std::memory_order_relaxed);
  }
}

}  // namespace corvina::pcm
