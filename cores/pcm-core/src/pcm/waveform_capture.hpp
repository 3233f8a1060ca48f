#pragma once
// The scope's copy of what the output plays: the device callback hands each
// rendered chunk to the writer, which cuts the stream into blocks of 256
// stereo frames and publishes every full block through a single-producer ring
// of blocks (writer = callback thread, reader = interface thread; ordering as
// in sync::SpscRing). A block that finds the ring busy or full is dropped and
// counted; the writer never waits and never allocates.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "sync/spsc_ring.hpp"

namespace corvina::pcm {

inline constexpr std::size_t kCaptureBlockFrames = 256;

struct CaptureBlock {
  std::array<float, kCaptureBlockFrames> left{};
  std::array<float, kCaptureBlockFrames> right{};
  std::uint64_t rate_generation = 0;
  // Blocks completed by the writer, this one included (saturating).
  std::uint64_t block_sequence = 0;
  // Index of the block's first frame in the writer's count since the last
  // rate change.
  std::uint64_t first_frame = 0;
  std::uint32_t sample_rate = 0;
};

enum class CaptureError : std::uint8_t { UnequalChannels, InvalidSampleRate };
std::string_view capture_error_text(CaptureError e) noexcept;

// Shared between writer and reader.
class WaveformCapture {
 public:
  // control thread; may allocate. `ring_blocks` is rounded to a power of two.
  static std::shared_ptr<WaveformCapture> create(std::uint64_t ring_blocks);

  sync::SpscRing<CaptureBlock>& ring() noexcept { return *ring_; }
  // any thread; wait-free
  std::uint64_t rate_generation() const noexcept { return rate_generation_.load(std::memory_order_acquire); }
  std::uint64_t dropped_blocks() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  bool writer_attached() const noexcept { return writer_attached_.load(std::memory_order_acquire) != 0; }

 private:
  friend class WaveformCaptureWriter;
  explicit WaveformCapture(std::uint64_t ring_blocks) : ring_(sync::SpscRing<CaptureBlock>::create(ring_blocks)) {}

  std::shared_ptr<sync::SpscRing<CaptureBlock>> ring_;
  std::atomic<std::uint64_t> rate_generation_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint8_t> writer_attached_{1};
};

class WaveformCaptureWriter {
 public:
  explicit WaveformCaptureWriter(std::shared_ptr<WaveformCapture> shared);
  WaveformCaptureWriter(const WaveformCaptureWriter&) = delete;
  WaveformCaptureWriter& operator=(const WaveformCaptureWriter&) = delete;
  ~WaveformCaptureWriter() { detach(); }

  // audio thread; no alloc, no lock. Slices of different length, or a rate
  // outside 8000..=384000 Hz, leave the capture untouched.
  std::expected<void, CaptureError> write(std::span<const float> left, std::span<const float> right,
                                          std::uint32_t sample_rate) noexcept;
  void detach() noexcept;

  // Frames waiting in the partly filled block.
  std::uint64_t fill() const noexcept { return fill_.load(std::memory_order_acquire); }
  std::uint64_t rate_generation() const noexcept { return rate_generation_; }

 private:
  void finish_block() noexcept;

  std::shared_ptr<WaveformCapture> shared_;
  CaptureBlock block_;
  std::uint32_t sample_rate_ = 0;
  std::uint64_t rate_generation_ = 0;
  std::atomic<std::uint64_t> fill_{0};
  std::uint64_t frame_count_ = 0;
  std::uint64_t block_sequence_ = 0;
};

// The interface's end: pops finished blocks in order.
class WaveformCaptureReader {
 public:
  explicit WaveformCaptureReader(std::shared_ptr<WaveformCapture> shared) : shared_(std::move(shared)) {}
  // interface thread; no alloc.
  std::optional<CaptureBlock> next_block() noexcept { return shared_->ring().try_pop(); }
  const WaveformCapture& capture() const noexcept { return *shared_; }

 private:
  std::shared_ptr<WaveformCapture> shared_;
};

}  // namespace corvina::pcm
