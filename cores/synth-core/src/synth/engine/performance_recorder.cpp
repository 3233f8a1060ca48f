/*
 * Keeps the audio side's account of a take: commands go into a ring as stamped records, and
 * replacements go to an attached capture queue. Each command is numbered, checked for frame order,
 * and queued only while a reader is attached. The writer works on private counters and publishes
 * them through the shared state, so the reader sees progress without a lock. Trouble is never
 * returned to the caller; it becomes a bit in the shared flags. After each render, account_clock
 * must be told the block's start and length, because the next block is expected to start exactly
 * where that one ended.
 */
#include "synth/engine/performance_recorder.hpp"

#include <limits>

#include "sync/saturating.hpp"
#include "synth/engine/replacement_recording.hpp"

namespace corvina::synth {

namespace {
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
}

PerformanceRecorderState::PerformanceRecorderState(std::uint64_t capacity, std::uint64_t start, std::uint32_t rate)
    : ring(sync::SpscRing<RecorderRecord>::create(capacity)),
      start_frame(start),
      sample_rate(rate),
      expected_host_frame(start) {}

std::expected<PerformanceRecorder, PerformanceRecordingError> PerformanceRecorder::create(std::uint32_t sample_rate,
                                                                                         std::uint64_t capacity,
                                                                                         std::uint64_t host_clock) {
  if (capacity > kRecorderMaxCapacity) return std::unexpected(PerformanceRecordingError::Capacity);
  if (sample_rate < 8000 || sample_rate > 384000) return std::unexpected(PerformanceRecordingError::SampleRate);
  const std::uint64_t slots = capacity == 0 ? kRecorderDefaultCapacity : capacity;
  PerformanceRecorder writer(std::make_shared<PerformanceRecorderState>(slots, host_clock, sample_rate));
  // Frames before the starting host clock count as out of order from the first command on.
  writer.expected_ = host_clock;
  writer.last_recorded_ = host_clock;
  return writer;
}

PerformanceRecorder::PerformanceRecorder(std::shared_ptr<PerformanceRecorderState> shared)
    : shared_(std::move(shared)) {}

// The moved-from writer is left with null pointers, so its destructor neither closes the capture
// queue nor marks the take as closed.
PerformanceRecorder::PerformanceRecorder(PerformanceRecorder&& other) noexcept
    : shared_(std::move(other.shared_)),
      recording_(std::move(other.recording_)),
      capture_(std::move(other.capture_)),
      expected_(other.expected_),
      last_recorded_(other.last_recorded_),
      offered_(other.offered_),
      pushed_(other.pushed_),
      state_(other.state_) {}

PerformanceRecorder::~PerformanceRecorder() {
  if (capture_) capture_->close();
  if (shared_) shared_->writer_closed.store(1, std::memory_order_release);
}

void PerformanceRecorder::attach_replacement_recording(std::shared_ptr<ReplacementRecording> recording,
                                                       std::unique_ptr<CaptureQueueWriter> capture) {
  if (capture_) capture_->close();
  recording_ = std::move(recording);
  capture_ = std::move(capture);
}

std::uint64_t PerformanceRecorder::recording_identity() const noexcept {
  return recording_ ? recording_->identity() : 0;
}

bool PerformanceRecorder::take_frame(std::uint64_t f) noexcept {
  // Equal frames pass, so several commands may share one frame; only a step backwards, or into a
  // block already accounted for, is refused.
  if (f < last_recorded_ || f < expected_) {
    note_flags(recorder_flag::kGap);
    return false;
  }
  last_recorded_ = f;
  return true;
}

void PerformanceRecorder::record_command(std::uint64_t f, const EngineCommand& command) noexcept {
  PerformanceRecorderState& s = *shared_;
  if (offered_ == kMaxU64) {
    note_flags(recorder_flag::kOfferedExhausted);
    return;
  }
  // The number is used up before any check can drop the command, so a lost record leaves a hole:
  // if command 5 is dropped, the reader sees 4 and then 6.
  const std::uint64_t sequence = offered_++;
  s.offered.store(offered_, std::memory_order_release);
  if (!take_frame(f)) return;
  if (s.reader_attached.load(std::memory_order_acquire) == 0) {
    note_flags(recorder_flag::kNoReader);
    return;
  }
  if (!s.ring->try_push(RecorderRecord{command, f, sequence})) {
    note_flags(recorder_flag::kDropped);
    return;
  }
  ++pushed_;
  s.pushed.store(pushed_, std::memory_order_release);
}

void PerformanceRecorder::record_at_offset(std::uint64_t base, std::uint64_t offset,
                                           const EngineCommand& command) noexcept {
  std::uint64_t f;
  if (__builtin_add_overflow(base, offset, &f)) {
    note_flags(recorder_flag::kGap);
    f = kMaxU64;
  }
  record_command(f, command);
}

void PerformanceRecorder::record_boundary() noexcept {
  // A replacement already reported since the last account_clock has set its own flags, so the
  // boundary adds nothing.
  if (state_ != 0) return;
  note_flags(recorder_flag::kReplacement | (recording_ ? recorder_flag::kRefused : 0));
}

void PerformanceRecorder::record_replacement(std::uint64_t f, const ReplacementEvent& event) noexcept {
  note_flags(recorder_flag::kReplacement);
  state_ = 1;
  if (recording_) {
    // The gap rule without dropping the event: the capture still carries it.
    if (f < last_recorded_ || f < expected_) note_flags(recorder_flag::kGap);
    last_recorded_ = f;
  }
  if (event.capture && capture_) {
    // offered_ is passed without being advanced: it tells how many commands came before the
    // replacement, which places it among the ring's records.
    const std::uint32_t failure = capture_->push(f, offered_, event.identity, event.payload);
    if (failure != 0) note_flags(failure);
  } else {
    note_flags(recorder_flag::kRefused);
  }
}

void PerformanceRecorder::account_clock(std::uint64_t h, std::uint64_t c) noexcept {
  state_ = 0;
  std::uint64_t end;
  if (__builtin_add_overflow(h, c, &end)) {
    note_flags(recorder_flag::kGap);
    end = kMaxU64;
  }
  // With 1000 expected, a block at 1000 of 256 frames moves the expectation to 1256; a block at
  // 1100 sets the gap flag but still moves it, to 1356.
  if (h != expected_ || end < last_recorded_) note_flags(recorder_flag::kGap);
  if (end < expected_) {
    note_flags(recorder_flag::kGap);
    return;
  }
  expected_ = end;
  shared_->expected_host_frame.store(end, std::memory_order_release);
}

void PerformanceRecorder::account_refusal(std::uint64_t h) noexcept {
  note_flags(recorder_flag::kRefused);
  // Zero frames leave the expectation where it was when h matches it, yet a mismatch is still
  // noticed.
  account_clock(h, 0);
}

PerformanceRecorderReader::~PerformanceRecorderReader() {
  if (shared_) shared_->reader_attached.store(0, std::memory_order_release);
}

}  // namespace corvina::synth
