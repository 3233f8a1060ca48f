/*
 * Links a stream frame position to host time and shares that anchor without a lock, using a
 * sequence counter. The publisher makes the counter odd, changes the fields, then makes it even;
 * the reader keeps a copy only if the counter was even and the same before and after. Both ends
 * hold one FrameClockState, which make_frame_clock creates after checking its arguments. Times are
 * stored as nanoseconds since that state was created.
 */
#include "synth/output/frame_clock.hpp"

#include <limits>

namespace corvina::synth {

namespace {
// A publication adds 2 to the sequence, so this is the largest start value that cannot wrap. The
// even value max - 1 is the first one refused.
constexpr std::uint64_t kLastUsableSequence = std::numeric_limits<std::uint64_t>::max() - 2;

// Nanoseconds from origin to t, when t is not before the origin.
std::optional<std::uint64_t> since(FrameClockInstant origin, FrameClockInstant t) noexcept {
  // A negative count would turn into a huge unsigned value in the cast below.
  if (t < origin) return std::nullopt;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin).count();
  return static_cast<std::uint64_t>(ns);
}

bool bound_ok(std::chrono::nanoseconds b) noexcept {
  // Zero is refused, exactly 60 seconds is accepted.
  return b > std::chrono::nanoseconds::zero() && b <= std::chrono::seconds(60);
}
}  // namespace

bool frame_clock_bounds_valid(std::chrono::nanoseconds first, std::chrono::nanoseconds second) noexcept {
  return bound_ok(first) && bound_ok(second);
}

std::string_view frame_clock_error_text(FrameClockError e) noexcept {
  switch (e) {
    case FrameClockError::InvalidSampleRate: return "frame clock requires a positive sample rate";
    case FrameClockError::InvalidBounds: return "frame clock bounds must be positive and at most 60 seconds";
    case FrameClockError::NoAnchor: return "frame clock has not received a callback anchor";
    case FrameClockError::Disconnected: return "frame clock publisher is disconnected";
    case FrameClockError::SnapshotChanged: return "frame clock snapshot changed during bounded observation";
    case FrameClockError::InvalidAnchor: return "frame clock anchor is invalid or regressed";
    case FrameClockError::CounterExhausted: return "frame clock publication counter is exhausted";
    case FrameClockError::DriverEstimateUnavailable: return "driver playback estimate is unavailable";
    case FrameClockError::Stale: return "frame clock observation is stale";
    case FrameClockError::LaterThanNow: return "frame clock observation is later than the supplied current time";
    case FrameClockError::HorizonExceeded: return "frame clock extrapolation horizon exceeded";
    case FrameClockError::FrameOutOfRange: return "mapped frame is outside the u64 stream timeline";
    case FrameClockError::InstantOutOfRange: return "mapped host instant is out of range";
  }
  return "frame clock error";
}

// The origin is fixed here, so a callback instant from before construction is refused by
// publish_anchor.
FrameClockState::FrameClockState(std::uint32_t sample_rate, std::chrono::nanoseconds first_bound,
                                 std::chrono::nanoseconds second_bound)
    : origin_(std::chrono::steady_clock::now()),
      first_bound_(first_bound),
      second_bound_(second_bound),
      sample_rate_(sample_rate) {}

// The private counters move along with the state, so the new publisher continues the same sequence
// and the same regression checks.
FrameClockPublisher::FrameClockPublisher(FrameClockPublisher&& other) noexcept
    : state_(std::move(other.state_)),
      published_(other.published_),
      last_frame_position_(other.last_frame_position_),
      sequence_(other.sequence_),
      last_callback_ns_(other.last_callback_ns_) {}

// The private copy spares reading the shared counter back. The odd value has to be visible before
// any field changes and the even one after the last change, or a reader could accept a mixed
// anchor.
void FrameClockPublisher::store_sequence(std::uint64_t value) noexcept {
  sequence_ = value;
  state_->sequence_.exchange(value, std::memory_order_seq_cst);
}

// A refused time or position still runs a full odd-even step that marks the anchor invalid, so
// readers get NoAnchor instead of an outdated anchor. The remembered position and callback time
// change only on success, so the next call is compared with the last accepted anchor.
std::expected<void, FrameClockError> FrameClockPublisher::publish_anchor(
    std::uint64_t frame_position, std::uint64_t frames, FrameClockInstant callback,
    std::optional<FrameClockInstant> driver_playback) noexcept {
  FrameClockState& s = *state_;
  const std::uint64_t m = sequence_;
  if (m > kLastUsableSequence) {
    s.exhausted_.exchange(1);
    return std::unexpected(FrameClockError::CounterExhausted);
  }
  std::optional<std::uint64_t> callback_ns = since(s.origin_, callback);
  // An equal callback time passes; an earlier one is treated like an instant before the origin.
  if (callback_ns && *callback_ns < last_callback_ns_) callback_ns.reset();
  // A missing driver time is accepted, but a supplied one from before the origin fails the whole
  // anchor.
  bool driver_ok = true;
  std::optional<std::uint64_t> driver_ns;
  if (driver_playback) {
    driver_ns = since(s.origin_, *driver_playback);
    driver_ok = driver_ns.has_value();
  }
  if (!callback_ns || !driver_ok) {
    store_sequence(m + 1);
    s.anchor_valid_.exchange(0);
    store_sequence(m + 2);
    return std::unexpected(FrameClockError::InvalidAnchor);
  }
  store_sequence(m + 1);
  // The first anchor may have any position. After 4800 is accepted, 4800 passes again but 4799
  // does not.
  const bool valid = !published_ || frame_position >= last_frame_position_;
  s.anchor_valid_.exchange(valid ? 1 : 0);
  if (!valid) {
    // The counter is already odd here; leaving without this store would make readers use up their
    // attempts.
    store_sequence(m + 2);
    return std::unexpected(FrameClockError::InvalidAnchor);
  }
  s.frame_position_.exchange(frame_position);
  s.frames_.exchange(frames);
  s.callback_ns_.exchange(*callback_ns);
  // The 0 is only a filler when there is no driver time; driver_valid_ tells it from a real offset
  // of 0.
  s.driver_ns_.exchange(driver_ns.value_or(0));
  s.driver_valid_.exchange(driver_ns ? 1 : 0);
  published_ = true;
  last_frame_position_ = frame_position;
  last_callback_ns_ = *callback_ns;
  store_sequence(m + 2);
  return {};
}

// Keeps the remembered position and callback time, so an anchor published after a clear still may
// not go backwards.
std::expected<void, FrameClockError> FrameClockPublisher::clear_anchor() noexcept {
  const std::uint64_t m = sequence_;
  if (m > kLastUsableSequence) {
    state_->exhausted_.exchange(1);
    return std::unexpected(FrameClockError::CounterExhausted);
  }
  store_sequence(m + 1);
  state_->anchor_valid_.exchange(0);
  store_sequence(m + 2);
  return {};
}

void FrameClockPublisher::disconnect() noexcept {
  if (state_) state_->closed_.exchange(1);
}

// Gives up after 64 attempts, so the call is bounded even while the publisher keeps writing. The
// closed flag is read once, before the first attempt.
std::expected<FrameClockSnapshot, FrameClockError> FrameClockReader::snapshot() const noexcept {
  const FrameClockState& s = *state_;
  if (s.closed_.load() != 0) return std::unexpected(FrameClockError::Disconnected);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::uint64_t before = s.sequence_.load();
    if (before & 1) continue;
    const bool valid = s.anchor_valid_.load() != 0;
    FrameClockSnapshot snap;
    snap.sequence = before;
    snap.frame_position = s.frame_position_.load();
    snap.frames = s.frames_.load();
    snap.callback_ns = s.callback_ns_.load();
    const std::uint64_t driver = s.driver_ns_.load();
    const bool driver_valid = s.driver_valid_.load() != 0;
    // If the counter went from 6 to 7 or 8 during the copy, the fields may mix two anchors and are
    // dropped. The valid flag belongs to the same copy, so it is judged only after this test.
    if (s.sequence_.load() != before) continue;
    if (!valid) return std::unexpected(FrameClockError::NoAnchor);
    if (driver_valid) snap.driver_playback_ns = driver;
    return snap;
  }
  return std::unexpected(FrameClockError::SnapshotChanged);
}

std::expected<FrameClockParts, FrameClockError> make_frame_clock(std::uint32_t sample_rate,
                                                                 std::chrono::nanoseconds first_bound,
                                                                 std::chrono::nanoseconds second_bound) {
  // Bounds are checked first, so bad bounds together with a zero rate report InvalidBounds.
  if (!frame_clock_bounds_valid(first_bound, second_bound)) return std::unexpected(FrameClockError::InvalidBounds);
  if (sample_rate == 0) return std::unexpected(FrameClockError::InvalidSampleRate);
  auto state = std::make_shared<FrameClockState>(sample_rate, first_bound, second_bound);
  return FrameClockParts{FrameClockReader(state), FrameClockPublisher(state)};
}

}  // namespace corvina::synth
