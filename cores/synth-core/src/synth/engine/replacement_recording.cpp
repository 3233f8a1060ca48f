/*
 * Hands out process-wide identities, creates replacement recordings under them and carries capture
 * events from the audio thread to the control side. A recording and a capture queue each take one
 * identity from the same counter, so the two never share a value. Both queue ends hold the shared
 * queue state and the recording, which therefore outlive whichever end goes first.
 */
#include "synth/engine/replacement_recording.hpp"

#include <limits>

#include "synth/engine/performance_recorder.hpp"

namespace corvina::synth {

namespace {
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> g_recording_identities{0};
}  // namespace

// Returns the value before the increment, so the first identity is 0. A plain fetch_add would wrap
// at the maximum and repeat identities; the loop tests before it adds, and a failed exchange
// reloads `current` for the next test.
std::optional<std::uint64_t> take_recording_identity() noexcept {
  std::uint64_t current = g_recording_identities.load(std::memory_order_relaxed);
  while (current != kMaxU64) {
    if (g_recording_identities.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                                     std::memory_order_relaxed)) {
      return current;
    }
  }
  return std::nullopt;
}

std::string ReplacementRecordingError::text() const {
  switch (kind) {
    case Kind::Exhausted:
      return "replacement snapshot capacity or byte budget is exhausted";
    case Kind::IdentitiesExhausted:
      return "replacement recording identities are exhausted";
    case Kind::RateMismatch:
      return "replacement recording sample rate differs from the prepared engine";
    case Kind::Recording:
      return std::string(synth::text(detail));
    case Kind::Scene:
    case Kind::EffectGraph:
    case Kind::Replacement:
      return wrapped;
  }
  return {};
}

std::expected<std::shared_ptr<ReplacementRecording>, ReplacementRecordingError> ReplacementRecording::create(
    std::uint32_t sample_rate, std::uint64_t snapshot_capacity, std::uint64_t byte_budget) {
  using Kind = ReplacementRecordingError::Kind;
  if (sample_rate < 8000 || sample_rate > 384000) {
    return std::unexpected(ReplacementRecordingError{Kind::Recording, PerformanceRecordingError::SampleRate, {}});
  }
  if (!snapshot_limits_valid(snapshot_capacity, byte_budget)) {
    return std::unexpected(ReplacementRecordingError{Kind::Exhausted, {}, {}});
  }
  // Taken after the argument checks, so a refused call uses up no identity.
  const std::optional<std::uint64_t> identity = take_recording_identity();
  if (!identity) return std::unexpected(ReplacementRecordingError{Kind::IdentitiesExhausted, {}, {}});
  // The constructor is private, which rules out make_shared here.
  return std::shared_ptr<ReplacementRecording>(
      new ReplacementRecording(sample_rate, snapshot_capacity, byte_budget, *identity));
}

std::pair<std::uint64_t, std::uint64_t> ReplacementRecording::used() const {
  std::lock_guard lock(mutex_);
  return {snapshots_used_, bytes_used_};
}

std::uint32_t CaptureQueueWriter::push(std::uint64_t host_frame, std::uint64_t count, std::uint64_t identity,
                                       std::uint64_t payload) noexcept {
  // An event for another recording is refused before it is counted, so it leaves no gap in the
  // attempt numbers.
  if (identity != recording_->identity()) return recorder_flag::kRefused;
  if (attempts_ == kMaxU64) return recorder_flag::kOfferedExhausted;
  // Numbered before the reader and ring checks, so losses show: if the second of three events is
  // dropped, the ring holds attempts 0 and 2, with attempts at 3 and pushes at 2.
  const std::uint64_t attempt = attempts_++;
  state_->attempts.store(attempts_, std::memory_order_release);
  if (state_->reader_attached.load(std::memory_order_acquire) == 0) return recorder_flag::kNoReader;
  if (!state_->ring->try_push(CaptureRecord{identity, payload, host_frame, attempt, count})) {
    return recorder_flag::kDropped;
  }
  ++pushes_;
  state_->pushes.store(pushes_, std::memory_order_release);
  return 0;
}

CaptureQueueReader::~CaptureQueueReader() {
  // A moved-from reader has a null state and must not detach the queue its successor still reads.
  if (state_) state_->reader_attached.store(0, std::memory_order_release);
}

std::expected<CaptureQueueEnds, std::uint32_t> make_capture_queue(std::shared_ptr<ReplacementRecording> recording,
                                                                  std::uint64_t capacity) {
  if (capacity > kRecorderMaxCapacity) return std::unexpected(capture_failure::kCapacity);
  const std::optional<std::uint64_t> identity = take_recording_identity();
  if (!identity) return std::unexpected(capture_failure::kIdentities);
  auto state = std::make_shared<CaptureQueueState>(capacity == 0 ? kRecorderDefaultCapacity : capacity, *identity);
  return CaptureQueueEnds{std::make_unique<CaptureQueueWriter>(state, recording),
                          CaptureQueueReader(state, recording)};
}

}  // namespace corvina::synth
