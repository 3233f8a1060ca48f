/*
 * Judges from the first render callbacks whether a device consumes frames at about its sample
 * rate, then acts on that verdict from a worker thread. prepare_supervision makes one slot and
 * gives it to both sides. The tracker measures inside the callback without locking and puts its
 * result in the slot under the slot's mutex; promote_audio_thread polls the slot, takes the value
 * out, updates the health status and may ask for real-time scheduling. A promotion is held until
 * the stop signal and then released by the same worker.
 */
#include "audio_output/cadence.hpp"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <utility>

#include "sync/text.hpp"

namespace corvina::audio {

// The monotonic clock does not jump when the wall time is set, so differences between callbacks
// stay meaningful. 5 s and 250 ns become 5000000250 ns.
std::chrono::nanoseconds steady_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

CadenceTracker::CadenceTracker(std::shared_ptr<CadenceSlot> slot, std::chrono::nanoseconds (*clock)(),
                               std::expected<ThreadInfo, std::string> (*thread_info)() noexcept)
    : slot_(std::move(slot)), clock_(clock ? clock : &steady_now), thread_info_(thread_info ? thread_info : &current_thread_info) {}

// Sums frames over a window of at least 100 ms and four callbacks, then compares them with what
// the sample rate allows. Two windows in a row must agree before the state leaves Measuring, so
// the earliest verdict comes after about 200 ms.
bool CadenceTracker::observe(std::uint64_t frames, std::uint32_t sample_rate) {
  const auto now = clock_();
  if (state_ == State::Measuring) {
    if (!window_start_) window_start_ = now;
    auto elapsed = now - *window_start_;
    // A clock that steps back counts as no time passed, which keeps the window open.
    if (elapsed < std::chrono::nanoseconds::zero()) elapsed = std::chrono::nanoseconds::zero();
    if (elapsed < std::chrono::milliseconds(100) || window_callbacks_ < 4) {
      ++window_callbacks_;
      largest_callback_ = std::max(largest_callback_, frames);
      window_frames_ += frames;
      return true;
    }
    // The current callback is not part of the judged window: its frames belong to the time that
    // starts now. At 48000 Hz and 100 ms, 4800 frames are expected; with a largest callback of 512
    // the tolerance is max(1024, 4800), so up to 9600 frames still count as real time. Large
    // callbacks widen the limit, because a device may fetch a few buffers ahead at the start.
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double expected = static_cast<double>(sample_rate) * seconds;
    const double twice_largest = 2.0 * static_cast<double>(largest_callback_);
    const double tolerance = std::isnan(expected) ? twice_largest : std::max(twice_largest, expected);
    const Verdict verdict = expected + tolerance >= static_cast<double>(window_frames_) ? Verdict::RealTime : Verdict::TooFast;
    // The last verdict starts as None, so the first window can never decide alone, and a changed
    // verdict starts the agreement anew.
    if (last_verdict_ == verdict) state_ = verdict == Verdict::RealTime ? State::DecidedRealTime : State::DecidedTooFast;
    last_verdict_ = verdict;
    window_start_ = now;
    window_callbacks_ = 1;
    largest_callback_ = frames;
    window_frames_ = frames;
    if (state_ == State::Measuring) return true;
  }
  CadenceValue value;
  if (state_ == State::DecidedRealTime) {
    // Asked here because this code runs on the callback thread, the one that the worker may
    // promote. A failed query still reports a working clock, only without a thread to raise.
    auto info = thread_info_();
    value = info ? CadenceValue(*info) : CadenceValue(ThreadInfoUnavailable{});
  } else {
    value = NoPlaybackClock{};
  }
  // The one lock of the callback path: taken once, to publish the verdict.
  std::lock_guard guard(slot_->lock);
  slot_->value = value;
  return false;
}

// Healthy and pending both give no message, so a stream still being measured is not reported as
// failed.
std::optional<std::string> health_message(std::uint8_t status) {
  switch (status) {
    case kHealthy:
    case kCadencePending: return std::nullopt;
    case kDeviceGone: return "audio output device is no longer available";
    case kStreamError: return "audio output backend reported a stream error";
    case kNoPlaybackClock: return "audio output device is consuming samples without a playback clock";
    default: return "audio output stream reported an unknown error";
  }
}

PreparedSupervision prepare_supervision(bool realtime, std::uint32_t buffer_frames, std::uint32_t sample_rate) {
  PreparedSupervision prepared;
  if (!realtime) {
    prepared.supervision.mode = SupervisionMode::None;
    return prepared;
  }
  auto slot = std::make_shared<CadenceSlot>();
  // The tracker gets its copy of the pointer before the move below; the other order would leave it
  // with a null slot.
  prepared.tracker.emplace(slot);
  prepared.supervision.slot = std::move(slot);
  prepared.supervision.buffer_frames = buffer_frames;
  prepared.supervision.sample_rate = sample_rate;
  // Raised through a sound server too, once the cadence shows a real clock:
  // on a busy desktop a callback thread at ordinary priority is woken late
  // enough to empty the server's buffer, and the server's own threads run
  // at real-time priority anyway. A device without a clock is never raised.
  prepared.supervision.mode = SupervisionMode::CadenceAndPromotion;
  return prepared;
}

// Keeps only the latest message and leaves the status alone, so a warning does not mark the stream
// as failed.
void warn_output(OutputHealth& health, const std::string& message) {
  std::fprintf(stderr, "velmora: %s\n", message.c_str());
  std::lock_guard guard(health.detail_lock);
  health.detail = message;
}

namespace {
constexpr std::chrono::milliseconds kWithdrawnPoll{50};
}  // namespace

// Runs on the worker until a stop, except that a device without a playback clock ends it at once.
// It relies on the stop signal staying raised: after a cancelled promotion the same signal is
// asked again.
void promote_audio_thread(StopSignal& stop, const StreamSupervision& supervision, OutputHealth& health,
                          RealtimeKitClient* client) {
  bool promote = false;
  switch (supervision.mode) {
    case SupervisionMode::None: break;
    case SupervisionMode::CadenceOnly: promote = false; break;
    case SupervisionMode::CadenceAndPromotion: promote = true; break;
  }
  if (supervision.mode == SupervisionMode::None || !supervision.slot) {
    stop.wait(std::nullopt);
    return;
  }
  for (;;) {
    if (stop.wait(std::chrono::milliseconds(10))) return;
    CadenceValue value;
    {
      std::lock_guard guard(supervision.slot->lock);
      // Taking the value out leaves the slot empty, so a verdict is handled once.
      value = std::exchange(supervision.slot->value, std::monostate{});
    }
    if (std::holds_alternative<std::monostate>(value)) continue;
    if (std::holds_alternative<NoPlaybackClock>(value)) {
      health.status.store(kNoPlaybackClock, std::memory_order_release);
      return;
    }
    std::uint8_t pending = kCadencePending;
    // Only a pending status becomes healthy; an error stored by the stream in the meantime is
    // kept.
    health.status.compare_exchange_strong(pending, kHealthy, std::memory_order_acq_rel);
    const ThreadInfo* info = std::get_if<ThreadInfo>(&value);
    if (promote && info && client) {
      // The bus calls give way to a stop between their short rounds.
      const CancelCheck stop_asked = [&stop] { return stop.wait(std::chrono::milliseconds(0)); };
      // Rates below 8000, 0 included, are passed on as 8000.
      auto handle = client->promote(*info, supervision.buffer_frames, std::max<std::uint32_t>(supervision.sample_rate, 8000),
                                    stop_asked);
      // A promotion that failed because of the stop is no fault to warn about. If it succeeded
      // just before the stop, the code goes on and releases it.
      if (!handle && stop_asked()) return;
      if (handle) {
        bool told = false;
        // After a withdrawal the loop keeps waiting, with the warning given once, and the handle
        // is still released at the stop.
        while (!stop.wait(kWithdrawnPoll)) {
          if (!told && RealtimeKitClient::withdrawn(*handle)) {
            warn_output(health, kRealtimeWithdrawn);
            told = true;
          }
        }
        if (auto released = client->release(*handle); !released) {
          warn_output(health, sync::fill("could not release realtime audio scheduling: {}", released.error()));
        }
        return;
      }
      // Playback goes on at ordinary priority: the failure reaches only the detail text, and the
      // worker then waits for the stop.
      warn_output(health, sync::fill("realtime audio scheduling unavailable: {}", handle.error()));
    }
    stop.wait(std::nullopt);
    return;
  }
}

}  // namespace corvina::audio
