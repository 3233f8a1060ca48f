/*
 * Turns the outcome of each render call into a status word and, for a failure, a numbered record
 * in a bounded ring. open checks the capacity and builds the shared state; submit then runs on the
 * audio thread and counts the records it cannot queue.
 */
#include "synth/output/render_diagnostics.hpp"

#include <limits>

#include "sync/saturating.hpp"

namespace corvina::synth {

namespace {
// The last count whose words 2n and 2n + 1 stay below both exhausted values; 2^63 - 1 would
// produce exactly those two.
constexpr std::uint64_t kLastFailureCount = (std::uint64_t{1} << 63) - 2;
}

std::expected<RenderDiagnosticsWriter, RenderDiagnosticsError> RenderDiagnosticsWriter::open(std::uint64_t capacity) {
  if (capacity < 1 || capacity > 64) return std::unexpected(RenderDiagnosticsError{});
  return RenderDiagnosticsWriter(std::make_shared<RenderDiagnosticsShared>(capacity));
}

void RenderDiagnosticsWriter::submit(std::uint64_t host_frame, std::uint64_t frames_requested,
                                     const RenderOutcome& outcome) noexcept {
  if (outcome.kind == RenderOutcome::Kind::Completed) {
    // A call that rendered less than it was asked for is not healthy either.
    if (frames_requested != 0 && frames_requested == outcome.completed_frames) {
      publish(exhausted_ ? kStatusExhaustedHealthy : 2 * failures_);
    }
    return;
  }
  auto count_drop = [this] {
    dropped_ = sync::sat_add<std::uint64_t>(dropped_, 1);
    shared_->dropped_.store(dropped_, std::memory_order_release);
  };
  if (exhausted_ || failures_ >= kLastFailureCount) {
    exhausted_ = true;
    count_drop();
    publish(kStatusExhaustedFailing);
    return;
  }
  // A dropped failure still uses up its number, so a gap in failure_sequence shows the loss.
  const std::uint64_t n = ++failures_;
  auto& ring = *shared_->ring_;
  bool pushed = false;
  if (ring.queued() < shared_->requested_) {
    pushed = ring.try_push(RenderDiagnosticsRecord{outcome, n, host_frame, frames_requested});
  }
  if (pushed) {
    // Stored after the push, so a reader that acquires this word finds record n already queued.
    publish(2 * n + 1);
  } else {
    count_drop();
    publish(dropped_ == std::numeric_limits<std::uint64_t>::max() ? kStatusExhaustedFailing : 2 * n + 1);
  }
}

}  // namespace corvina::synth
