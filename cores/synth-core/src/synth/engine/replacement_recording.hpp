#pragma once
// The replacement recording a performance take keeps beside its command
// records, and the capture queue through which the recorder's writer hands it
// the replacement events it saw on the audio thread.
//
// Capture queue ownership: the recorder's writer is the ring's producer on
// the audio thread, the recording's reader its consumer on the control side.
// The writer alone stores the attempt and push counts (release; the reader's
// acquire loads pair with them). The reader's end clears the reader-attached
// byte when it goes, and the writer then stops offering (32). A busy or full
// ring loses the event and reports 1, which the recorder ORs into its flags;
// nobody waits.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "sync/spsc_ring.hpp"
#include "synth/instrument/errors.hpp"

namespace corvina::synth {

inline constexpr std::uint64_t kSnapshotCapacityMax = 1'000'000;
inline constexpr std::uint64_t kSnapshotByteBudgetMax = std::uint64_t{1} << 28;

// Snapshot capacity 1..=1000000 and byte budget 1..=2^28.
constexpr bool snapshot_limits_valid(std::uint64_t snapshot_capacity, std::uint64_t byte_budget) noexcept {
  return snapshot_capacity >= 1 && snapshot_capacity <= kSnapshotCapacityMax && byte_budget >= 1 &&
         byte_budget <= kSnapshotByteBudgetMax;
}

// One counter for every recording object of the process; the largest value is
// never handed out. any thread; lock-free
std::optional<std::uint64_t> take_recording_identity() noexcept;

struct ReplacementRecordingError {
  enum class Kind : std::uint8_t {
    Exhausted = 0,
    IdentitiesExhausted = 1,
    RateMismatch = 2,
    Scene = 3,
    EffectGraph = 4,
    Recording = 5,
    Replacement = 6,
  };
  Kind kind = Kind::Exhausted;
  PerformanceRecordingError detail = PerformanceRecordingError::SampleRate;  // Recording
  std::string wrapped;  // the wrapped error's text: Scene, EffectGraph, Replacement
  std::string text() const;
};

class ReplacementRecording {
 public:
  // control thread; allocates
  static std::expected<std::shared_ptr<ReplacementRecording>, ReplacementRecordingError> create(
      std::uint32_t sample_rate, std::uint64_t snapshot_capacity, std::uint64_t byte_budget);

  std::uint64_t identity() const noexcept { return identity_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::uint64_t snapshot_capacity() const noexcept { return snapshot_capacity_; }
  std::uint64_t byte_budget() const noexcept { return byte_budget_; }
  // control thread; locks
  std::pair<std::uint64_t, std::uint64_t> used() const;  // snapshots, bytes

 private:
  ReplacementRecording(std::uint32_t rate, std::uint64_t snapshots, std::uint64_t bytes, std::uint64_t identity)
      : identity_(identity), snapshot_capacity_(snapshots), byte_budget_(bytes), sample_rate_(rate) {}

  const std::uint64_t identity_;
  const std::uint64_t snapshot_capacity_;
  const std::uint64_t byte_budget_;
  const std::uint32_t sample_rate_;
  // Snapshots are never taken on the audio thread; nothing here records them yet.
  mutable std::mutex mutex_;
  std::uint64_t snapshots_used_ = 0;
  std::uint64_t bytes_used_ = 0;
};

struct CaptureRecord {
  std::uint64_t recording = 0;
  std::uint64_t payload = 0;
  std::uint64_t host_frame = 0;
  std::uint64_t attempt = 0;
  std::uint64_t count = 0;
};
static_assert(sizeof(CaptureRecord) == 40 && std::is_trivially_copyable_v<CaptureRecord>);

struct CaptureQueueState {
  CaptureQueueState(std::uint64_t slots, std::uint64_t id) : ring(sync::SpscRing<CaptureRecord>::create(slots)), identity(id) {}
  std::shared_ptr<sync::SpscRing<CaptureRecord>> ring;
  const std::uint64_t identity;
  std::atomic<std::uint64_t> attempts{0};
  std::atomic<std::uint64_t> pushes{0};
  std::atomic<std::uint8_t> writer_closed{0};
  std::atomic<std::uint8_t> reader_attached{1};
};

class CaptureQueueWriter {
 public:
  CaptureQueueWriter(std::shared_ptr<CaptureQueueState> state, std::shared_ptr<ReplacementRecording> recording)
      : state_(std::move(state)), recording_(std::move(recording)) {}
  // 0 when pushed, else the recorder flag that tells why not.
  // audio thread; no alloc, no lock, no wait
  std::uint32_t push(std::uint64_t host_frame, std::uint64_t count, std::uint64_t identity,
                     std::uint64_t payload) noexcept;
  void close() noexcept { state_->writer_closed.store(1, std::memory_order_release); }
  std::uint64_t attempts() const noexcept { return attempts_; }
  std::uint64_t pushes() const noexcept { return pushes_; }
  const std::shared_ptr<CaptureQueueState>& state() const noexcept { return state_; }

  void preset_attempts_for_test(std::uint64_t attempts) noexcept { attempts_ = attempts; }

 private:
  std::shared_ptr<CaptureQueueState> state_;
  std::shared_ptr<ReplacementRecording> recording_;
  std::uint64_t attempts_ = 0;
  std::uint64_t pushes_ = 0;
};

class CaptureQueueReader {
 public:
  CaptureQueueReader(std::shared_ptr<CaptureQueueState> state, std::shared_ptr<ReplacementRecording> recording)
      : state_(std::move(state)), recording_(std::move(recording)) {}
  CaptureQueueReader(CaptureQueueReader&&) noexcept = default;
  CaptureQueueReader& operator=(CaptureQueueReader&&) noexcept = default;
  ~CaptureQueueReader();

  // control thread; wait-free
  std::size_t drain(std::span<CaptureRecord> out) noexcept { return state_->ring->pop_batch(out); }
  std::uint64_t identity() const noexcept { return state_->identity; }
  std::uint64_t capacity() const noexcept { return state_->ring->capacity(); }
  std::uint64_t attempts() const noexcept { return state_->attempts.load(std::memory_order_acquire); }
  std::uint64_t pushes() const noexcept { return state_->pushes.load(std::memory_order_acquire); }
  bool writer_closed() const noexcept { return state_->writer_closed.load(std::memory_order_acquire) != 0; }
  const std::shared_ptr<ReplacementRecording>& recording() const noexcept { return recording_; }

 private:
  std::shared_ptr<CaptureQueueState> state_;
  std::shared_ptr<ReplacementRecording> recording_;
};

struct CaptureQueueEnds {
  std::unique_ptr<CaptureQueueWriter> writer;
  CaptureQueueReader reader;
};

namespace capture_failure {
inline constexpr std::uint32_t kCapacity = 1;
inline constexpr std::uint32_t kIdentities = 6;
}  // namespace capture_failure

// Capacity 0 gives 4096, else the next power of two (at least 2); above 16384
// fails with 1, an exhausted identity counter with 6. control thread; allocates
std::expected<CaptureQueueEnds, std::uint32_t> make_capture_queue(std::shared_ptr<ReplacementRecording> recording,
                                                                  std::uint64_t capacity);

// What the control side keeps of an installed replacement recording.
struct ReplacementRecordingReader {
  std::shared_ptr<ReplacementRecording> recording;
  CaptureQueueReader queue;
};

}  // namespace corvina::synth
