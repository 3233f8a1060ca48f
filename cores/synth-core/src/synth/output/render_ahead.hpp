#pragma once
// Render-ahead: a worker thread, "audio-render-ahead", owns the renderer and
// keeps up to block frames x ahead blocks of finished frames in a ring; the
// device callback only copies frames out.
//
// Ownership: the frame ring is an SpscRing of frame records (worker =
// producer, callback = consumer; ordering as in that ring). `produced` and
// the last render duration are stored only by the worker, the consumer
// position only by the callback (release stores, acquire loads); the missing,
// underrun and late counters are atomic adds; status and stop are bytes. The
// callback never waits: a busy flag or an empty ring leaves the rest of its
// chunk silent. The worker sleeps 250 us when it is ahead or the ring is full.
//
// Without a configuration the renderer is simply boxed for direct rendering.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "sync/thread.hpp"
#include "synth/output/output_renderer.hpp"

namespace corvina::synth {

struct RenderAheadConfig {
  std::optional<std::uint64_t> voice_workers;
  std::uint64_t block_frames = 256;
  std::uint64_t ahead_blocks = 4;
};

enum class RenderAheadCode : std::uint8_t {
  InvalidConfig = 0,
  SpawnFailed = 1,
  PrepareTimeout = 2,
  StoppedBeforePrepared = 3,
  Panicked = 4,
  SourceRefused = 5,
  CompletedMismatch = 6,
  ClockExhausted = 7,
};

struct RenderAheadError {
  RenderAheadCode code = RenderAheadCode::InvalidConfig;
  std::string os_error;           // code 1
  std::uint64_t completed = 0;    // code 6
  std::uint64_t requested = 0;    // code 6
  std::string text() const;
};

// The set-up error of starting an output feed.
struct RenderAheadSetupError {
  bool voice_workers = false;  // else `error` holds the render-ahead error
  RenderAheadError error;
  std::string text() const;
};

std::expected<void, RenderAheadSetupError> validate_render_ahead(const RenderAheadConfig& config);

// One rendered frame in the ring, with its position.
struct RenderAheadFrame {
  std::uint64_t index = 0;
  float left = 0.0f;
  float right = 0.0f;
};

enum class RenderAheadStatus : std::uint8_t { Starting = 0, Prepared = 1, Stopped = 2, Failed = 3 };

struct RenderAheadShared {
  explicit RenderAheadShared(std::uint64_t ring_capacity)
      : ring(sync::SpscRing<RenderAheadFrame>::create(ring_capacity)) {}

  std::shared_ptr<sync::SpscRing<RenderAheadFrame>> ring;
  std::atomic<std::uint64_t> produced{0};
  std::atomic<std::uint64_t> consumer_position{0};
  std::atomic<std::uint64_t> missing_frames{0};
  std::atomic<std::uint64_t> underrun_calls{0};
  std::atomic<std::uint64_t> late_frames{0};
  std::atomic<std::uint64_t> last_render_us{0};
  std::atomic<std::uint8_t> status{0};
  std::atomic<std::uint8_t> stop_requested{0};
  // One-shot ready signal: 0 waiting, 1 ready, 2 closed without being ready.
  std::atomic<std::uint8_t> ready{0};

  RenderAheadStatus current_status() const noexcept {
    return static_cast<RenderAheadStatus>(status.load(std::memory_order_acquire));
  }
};

// The callback's end.
class RenderAheadConsumer {
 public:
  RenderAheadConsumer(std::shared_ptr<RenderAheadShared> shared, std::optional<FrameClockPublisher> clock,
                      std::optional<FrameClockInstant> estimate);

  void set_driver_estimate(std::optional<FrameClockInstant> estimate) noexcept { pending_estimate_ = estimate; }
  // audio thread; no alloc, no lock, no wait.
  void read(std::span<float> left, std::span<float> right) noexcept;

  const RenderAheadShared& shared() const noexcept { return *shared_; }
  std::uint64_t position() const noexcept { return position_; }

 private:
  std::shared_ptr<RenderAheadShared> shared_;
  std::optional<FrameClockPublisher> clock_;
  std::optional<FrameClockInstant> pending_estimate_;
  std::array<RenderAheadFrame, 256> local_{};
  std::size_t cursor_ = 0;
  std::size_t fill_ = 0;
  std::uint64_t position_ = 0;
};

// The worker's handles, held beside the consumer in the feed.
class RenderAhead {
 public:
  RenderAhead(std::shared_ptr<RenderAheadShared> shared, sync::NamedThread worker)
      : shared_(std::move(shared)), worker_(std::move(worker)) {}
  RenderAhead(RenderAhead&&) noexcept = default;
  ~RenderAhead() { stop_and_join(); }

  void request_stop() noexcept { shared_->stop_requested.store(1, std::memory_order_release); }
  void stop_and_join();
  const std::shared_ptr<RenderAheadShared>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<RenderAheadShared> shared_;
  sync::NamedThread worker_;
};

// What the device callback renders from.
class OutputFeed {
 public:
  struct Direct {
    std::unique_ptr<OutputRenderer> renderer;
  };
  struct Ahead {
    std::unique_ptr<RenderAheadConsumer> consumer;
    std::unique_ptr<RenderAhead> worker;
  };

  explicit OutputFeed(Direct d) : feed_(std::move(d)) {}
  explicit OutputFeed(Ahead a) : feed_(std::move(a)) {}
  OutputFeed(OutputFeed&&) noexcept = default;
  OutputFeed& operator=(OutputFeed&&) noexcept = default;
  // Dropping a render-ahead feed requests stop, joins the worker and
  // disconnects the frame clock. Never on the audio thread.
  ~OutputFeed();

  bool is_direct() const noexcept { return std::holds_alternative<Direct>(feed_); }
  // Direct feed only (null otherwise).
  OutputRenderer* renderer() noexcept;
  // Render-ahead feed only (null otherwise).
  std::shared_ptr<RenderAheadShared> render_ahead_state() const noexcept;

  // The callback's per-chunk entry. audio thread; no alloc, no lock.
  void set_driver_estimate(std::optional<FrameClockInstant> estimate) noexcept;
  void render_callback(std::span<float> left, std::span<float> right) noexcept;

 private:
  std::variant<Direct, Ahead> feed_;
};

// Without a configuration: the direct feed. With one: validates it, starts
// the worker and waits at most five seconds for its initial audio.
// control thread; may allocate, spawns a thread, waits.
std::expected<OutputFeed, RenderAheadSetupError> start_render_ahead(OutputRenderer renderer,
                                                                    const std::optional<RenderAheadConfig>& config);

// The function every device callback calls. audio thread; no alloc, no lock.
inline void output_render_entry(OutputFeed& feed, std::span<float> left, std::span<float> right) noexcept {
  feed.render_callback(left, right);
}

}  // namespace corvina::synth
