#pragma once
// Records what the audio side applied: every engine command with the host
// frame at which it took effect, in application order, and a flags word that
// says when the take is not faithful.
//
// Ownership: the writer (PerformanceRecorder, inside the renderer) is the
// record ring's producer and the only writer of the offered and pushed counts
// and of the expected host frame (release stores; the reader's acquire loads
// pair with them). The reader (PerformanceRecorderReader, control side) is the
// ring's consumer. Either side may OR bits into `flags`. The reader-attached
// byte is cleared by the reader's end when it goes; the writer then only
// counts (flag 32). A busy or full ring drops the record and sets flag 1; the
// writer never waits.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "sync/spsc_ring.hpp"
#include "synth/instrument/commands.hpp"
#include "synth/instrument/errors.hpp"

namespace corvina::synth {

class ReplacementRecording;
class CaptureQueueWriter;

inline constexpr std::uint64_t kRecorderDefaultCapacity = 4096;
inline constexpr std::uint64_t kRecorderMaxCapacity = 16384;

namespace recorder_flag {
inline constexpr std::uint32_t kDropped = 1;
inline constexpr std::uint32_t kNoteListBatch = 2;
inline constexpr std::uint32_t kReplacement = 4;
inline constexpr std::uint32_t kGap = 8;
inline constexpr std::uint32_t kOfferedExhausted = 16;
inline constexpr std::uint32_t kNoReader = 32;
inline constexpr std::uint32_t kRefused = 64;
}  // namespace recorder_flag

struct RecorderRecord {
  EngineCommand command{};
  std::uint64_t host_frame = 0;
  std::uint64_t sequence = 0;
};
static_assert(std::is_trivially_copyable_v<RecorderRecord>);

struct PerformanceRecorderState {
  PerformanceRecorderState(std::uint64_t capacity, std::uint64_t start, std::uint32_t rate);

  std::shared_ptr<sync::SpscRing<RecorderRecord>> ring;
  const std::uint64_t start_frame;
  const std::uint32_t sample_rate;
  std::atomic<std::uint64_t> expected_host_frame;
  std::atomic<std::uint64_t> offered{0};
  std::atomic<std::uint64_t> pushed{0};
  std::atomic<std::uint32_t> flags{0};
  std::atomic<std::uint8_t> writer_closed{0};
  std::atomic<std::uint8_t> reader_attached{1};
};

// A replacement event as the render side reports it (kinds 22 and above).
struct ReplacementEvent {
  std::uint32_t kind = 22;
  bool capture = false;
  std::uint64_t identity = 0;  // the recording it is addressed to
  std::uint64_t payload = 0;
};

class PerformanceRecorder {
 public:
  // control thread; allocates. Capacity 0 gives 4096; the ring rounds up to a
  // power of two.
  static std::expected<PerformanceRecorder, PerformanceRecordingError> create(std::uint32_t sample_rate,
                                                                              std::uint64_t capacity,
                                                                              std::uint64_t host_clock);
  PerformanceRecorder(PerformanceRecorder&& other) noexcept;
  PerformanceRecorder& operator=(PerformanceRecorder&&) = delete;
  // Closes the writer (and the capture queue it feeds). Never on the audio
  // thread: it may free the shared state.
  ~PerformanceRecorder();

  // Each records at host frame f. audio thread; no alloc, no lock, no wait.
  void record_command(std::uint64_t f, const EngineCommand& command) noexcept;
  // A command applied at `offset` frames into a block starting at `base`.
  void record_at_offset(std::uint64_t base, std::uint64_t offset, const EngineCommand& command) noexcept;
  void record_boundary() noexcept;  // kind 21
  void record_replacement(std::uint64_t f, const ReplacementEvent& event) noexcept;
  // An adopted effect hand-off: captured when a replacement recording is
  // attached, addressed to it.
  void record_handoff(std::uint64_t f, std::uint64_t payload) noexcept {
    record_replacement(f, ReplacementEvent{22, recording_ != nullptr, recording_identity(), payload});
  }
  void note_flags(std::uint32_t bits) noexcept { shared_->flags.fetch_or(bits, std::memory_order_acq_rel); }
  // After a render that started at host frame h and completed c frames.
  void account_clock(std::uint64_t h, std::uint64_t c) noexcept;
  // A call that was refused at host frame h renders nothing.
  void account_refusal(std::uint64_t h) noexcept;

  // control thread; the replacement recording and its capture queue writer.
  void attach_replacement_recording(std::shared_ptr<ReplacementRecording> recording,
                                    std::unique_ptr<CaptureQueueWriter> capture);
  bool has_replacement_recording() const noexcept { return recording_ != nullptr; }
  std::uint64_t recording_identity() const noexcept;

  std::shared_ptr<PerformanceRecorderState> shared() const noexcept { return shared_; }
  std::uint64_t expected_host_frame() const noexcept { return expected_; }
  std::uint64_t last_recorded_frame() const noexcept { return last_recorded_; }
  std::uint8_t state() const noexcept { return state_; }

  // Lets a test reach the end of the offered count without 2^64 offers.
  void preset_offered_for_test(std::uint64_t offered) noexcept { offered_ = offered; }

 private:
  explicit PerformanceRecorder(std::shared_ptr<PerformanceRecorderState> shared);
  bool take_frame(std::uint64_t f) noexcept;

  std::shared_ptr<PerformanceRecorderState> shared_;
  std::shared_ptr<ReplacementRecording> recording_;
  std::unique_ptr<CaptureQueueWriter> capture_;
  std::uint64_t expected_ = 0;
  std::uint64_t last_recorded_ = 0;
  std::uint64_t offered_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint8_t state_ = 0;
};

class PerformanceRecorderReader {
 public:
  explicit PerformanceRecorderReader(std::shared_ptr<PerformanceRecorderState> shared) noexcept
      : shared_(std::move(shared)) {}
  PerformanceRecorderReader(PerformanceRecorderReader&&) noexcept = default;
  PerformanceRecorderReader& operator=(PerformanceRecorderReader&&) noexcept = default;
  ~PerformanceRecorderReader();

  // Copies out queued records in order. control thread; wait-free.
  std::size_t drain(std::span<RecorderRecord> out) noexcept { return shared_->ring->pop_batch(out); }
  std::uint32_t flags() const noexcept { return shared_->flags.load(std::memory_order_acquire); }
  std::uint64_t offered() const noexcept { return shared_->offered.load(std::memory_order_acquire); }
  std::uint64_t pushed() const noexcept { return shared_->pushed.load(std::memory_order_acquire); }
  std::uint64_t expected_host_frame() const noexcept {
    return shared_->expected_host_frame.load(std::memory_order_acquire);
  }
  std::uint64_t start_frame() const noexcept { return shared_->start_frame; }
  std::uint32_t sample_rate() const noexcept { return shared_->sample_rate; }
  std::uint64_t capacity() const noexcept { return shared_->ring->capacity(); }
  bool writer_closed() const noexcept { return shared_->writer_closed.load(std::memory_order_acquire) != 0; }

 private:
  std::shared_ptr<PerformanceRecorderState> shared_;
};

}  // namespace corvina::synth
