#pragma once
// Ties the output's host frames to time. After each render call (or each
// render-ahead read) the audio side publishes an anchor: the host frame the
// call started at, its frame count, when the callback ran and, when the
// device says, when that first frame will be played.
//
// Ownership: one publisher (the render side) stores every shared field, each
// store a sequentially consistent exchange, inside a sequence counter that is
// odd while an update is in progress. Readers load the sequence, the fields,
// and the sequence again, and keep the snapshot only when both loads gave the
// same even value. The publisher never waits; readers retry a bounded number
// of times.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace corvina::synth {

using FrameClockInstant = std::chrono::steady_clock::time_point;

enum class FrameClockError : std::uint8_t {
  InvalidSampleRate = 0,
  InvalidBounds = 1,
  NoAnchor = 2,
  Disconnected = 3,
  SnapshotChanged = 4,
  InvalidAnchor = 5,
  CounterExhausted = 6,
  DriverEstimateUnavailable = 7,
  Stale = 8,
  LaterThanNow = 9,
  HorizonExceeded = 10,
  FrameOutOfRange = 11,
  InstantOutOfRange = 12,
};
std::string_view frame_clock_error_text(FrameClockError e) noexcept;
// Both bounds positive and at most 60 seconds.
bool frame_clock_bounds_valid(std::chrono::nanoseconds first, std::chrono::nanoseconds second) noexcept;

// Shared between the publisher and the readers.
class FrameClockState {
 public:
  FrameClockState(std::uint32_t sample_rate, std::chrono::nanoseconds first_bound,
                  std::chrono::nanoseconds second_bound);

  FrameClockInstant origin() const noexcept { return origin_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::chrono::nanoseconds first_bound() const noexcept { return first_bound_; }
  std::chrono::nanoseconds second_bound() const noexcept { return second_bound_; }

 private:
  friend class FrameClockPublisher;
  friend class FrameClockReader;

  const FrameClockInstant origin_;
  const std::chrono::nanoseconds first_bound_;
  const std::chrono::nanoseconds second_bound_;
  const std::uint32_t sample_rate_;
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> frame_position_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> callback_ns_{0};
  std::atomic<std::uint64_t> driver_ns_{0};
  std::atomic<std::uint8_t> closed_{0};
  std::atomic<std::uint8_t> exhausted_{0};
  std::atomic<std::uint8_t> anchor_valid_{0};
  std::atomic<std::uint8_t> driver_valid_{0};
};

// A consistent copy of the anchor; times are nanoseconds since the origin.
struct FrameClockSnapshot {
  std::uint64_t sequence = 0;
  std::uint64_t frame_position = 0;
  std::uint64_t frames = 0;
  std::uint64_t callback_ns = 0;
  std::optional<std::uint64_t> driver_playback_ns;
};

class FrameClockPublisher {
 public:
  explicit FrameClockPublisher(std::shared_ptr<FrameClockState> state) : state_(std::move(state)) {}
  FrameClockPublisher(FrameClockPublisher&& other) noexcept;
  FrameClockPublisher& operator=(FrameClockPublisher&&) = delete;
  ~FrameClockPublisher() { disconnect(); }

  // audio thread; no alloc, no lock.
  std::expected<void, FrameClockError> publish_anchor(std::uint64_t frame_position, std::uint64_t frames,
                                                      FrameClockInstant callback,
                                                      std::optional<FrameClockInstant> driver_playback) noexcept;
  std::expected<void, FrameClockError> clear_anchor() noexcept;
  // Marks the readers' side closed; also done when the publisher goes away.
  void disconnect() noexcept;

 private:
  void store_sequence(std::uint64_t value) noexcept;

  std::shared_ptr<FrameClockState> state_;
  bool published_ = false;
  std::uint64_t last_frame_position_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t last_callback_ns_ = 0;
};

class FrameClockReader {
 public:
  explicit FrameClockReader(std::shared_ptr<FrameClockState> state) : state_(std::move(state)) {}

  // any thread; lock-free, bounded retries. Errors: disconnected (3), the
  // snapshot kept changing (4), no valid anchor (2).
  std::expected<FrameClockSnapshot, FrameClockError> snapshot() const noexcept;
  bool exhausted() const noexcept { return state_->exhausted_.load() != 0; }
  const FrameClockState& state() const noexcept { return *state_; }

 private:
  std::shared_ptr<FrameClockState> state_;
};

struct FrameClockParts {
  FrameClockReader reader;
  FrameClockPublisher publisher;
};

// control thread; may allocate. Bounds must be positive and at most 60 s
// (kind 1); the rate non-zero (kind 0). The origin is taken now.
std::expected<FrameClockParts, FrameClockError> make_frame_clock(std::uint32_t sample_rate,
                                                                 std::chrono::nanoseconds first_bound,
                                                                 std::chrono::nanoseconds second_bound);

}  // namespace corvina::synth
