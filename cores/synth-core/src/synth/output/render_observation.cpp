/*
 * Samples a selected instrument as the host clock advances and queues each answer or error for the
 * control side. create turns the interval from microseconds into frames; observe then runs after
 * each render call, takes a newly staged request, checks the clock and calls probe when a packet
 * is due. A clock that moves backwards is remembered until it can be reported, and that report
 * does not wait for the interval.
 */
#include "synth/output/render_observation.hpp"

#include <cmath>
#include <limits>

#include "sync/saturating.hpp"
#include "sync/text.hpp"

namespace corvina::synth {

std::string ObservationError::text() const {
  switch (code) {
    case ObservationErrorCode::InvalidPolicy:
      return "observation policy requires 1..=64 packets and 1..=1000000 interval microseconds";
    case ObservationErrorCode::InvalidRate: return "observation sample rate must be 8..=384kHz";
    case ObservationErrorCode::RateMismatch: return sync::fill("observation rate {} differs from engine rate {}", first, second);
    case ObservationErrorCode::IdentitiesExhausted: return "observation request identities are exhausted";
    case ObservationErrorCode::SourceStopped: return "observation source stopped";
    case ObservationErrorCode::NothingSelected: return "no observation selected";
    case ObservationErrorCode::TrackUnavailable: return "selected audio track is unavailable";
    case ObservationErrorCode::GraphChanged: return sync::fill("audio graph changed to generation {}", first);
    case ObservationErrorCode::ClockBackwards: return "observation source clock moved backwards";
    case ObservationErrorCode::ClockAlreadyStarted: return "observation source clock already started";
    case ObservationErrorCode::NoSafeSample: return "source rendering did not leave a safely observable sample";
    case ObservationErrorCode::Probe: return probe.text();
    case ObservationErrorCode::None: break;
  }
  return "no observation error";
}

std::expected<ObservationWriter, ObservationError> ObservationWriter::create(std::uint32_t sample_rate,
                                                                             std::uint64_t packets,
                                                                             std::uint64_t interval_us,
                                                                             std::uint64_t host_clock) {
  if (!observation_policy_valid(packets, interval_us)) {
    return std::unexpected(ObservationError{ObservationErrorCode::InvalidPolicy});
  }
  if (sample_rate < 8000 || sample_rate > 384000) {
    return std::unexpected(ObservationError{ObservationErrorCode::InvalidRate});
  }
  // ceil(rate x interval / 1e6); both factors are small enough to be exact.
  const std::uint64_t interval = (std::uint64_t{sample_rate} * interval_us + 999'999) / 1'000'000;
  return ObservationWriter(std::make_shared<ObservationShared>(packets), interval, sample_rate, host_clock);
}

ObservationPacket ObservationWriter::probe(SynthEngine& engine) noexcept {
  ObservationPacket packet;
  packet.request = request_;
  // The engine rate is rounded to whole hertz because the configured rate is an integer.
  const auto engine_rate = static_cast<std::uint64_t>(std::llround(engine.sample_rate()));
  if (engine_rate != rate_) {
    packet.error = {ObservationErrorCode::RateMismatch, rate_, engine_rate};
    return packet;
  }
  auto& tracks = engine.tracks();
  if (request_.track >= tracks.size() || !tracks[request_.track].instrument) {
    packet.error = {ObservationErrorCode::TrackUnavailable};
    return packet;
  }
  TrackSlot& track = tracks[request_.track];
  // The slot may have changed since the request was made; a different generation is reported
  // instead of sampling the wrong instrument.
  if (track.generation != request_.identity) {
    packet.error = {ObservationErrorCode::GraphChanged, track.generation};
    return packet;
  }
  auto answer = track.instrument->observe(ObservationRequest{request_.track, request_.identity, request_.probes});
  if (answer) {
    packet.sample = *answer;
  } else {
    packet.error = {ObservationErrorCode::Probe};
    packet.error.probe = answer.error();
  }
  return packet;
}

void ObservationWriter::observe(SynthEngine& engine, std::uint64_t a) noexcept {
  active_ = true;
  if (shared_->reader_attached.load(std::memory_order_acquire) == 0) state_ = 2;

  if (mailbox_.return_parked()) {
    if (ObservationProbeRequest* taken = mailbox_.take_staged()) {
      // Copied before give_back, because the control side frees the returned object.
      request_ = *taken;
      has_request_ = true;
      // Makes the new request due as soon as the clock next advances, without waiting out the old
      // interval.
      next_due_ = highest_;
      state_ = 0;
      shared_->published_identity.store(request_.identity, std::memory_order_release);
      mailbox_.give_back(taken);
    }
  }

  const std::uint64_t previous = highest_;
  if (a < highest_) pending_ = ObservationErrorCode::ClockBackwards;
  highest_ = std::max(highest_, a);
  // An unchanged clock yields no packet. With nothing selected, a pending clock error is kept and
  // goes out after a later selection.
  if (state_ == 2 || request_.kind == 0 || a == previous) return;

  ObservationPacket packet;
  if (pending_ == ObservationErrorCode::None) {
    if (!has_request_ || a < next_due_) return;
    packet = probe(engine);
  } else {
    packet.request = request_;
    packet.error = {pending_};
    pending_ = ObservationErrorCode::None;
  }
  std::uint64_t due;
  // The next due time counts from this call, not from the missed deadline, so a long block causes
  // no burst: with 45 frames, a packet at 256 makes the next due at 301. If the sum overflows,
  // probing stops until another request is taken.
  if (__builtin_add_overflow(a, interval_, &due)) has_request_ = false;
  next_due_ = due;
  packet.host_frame = a;
  packet.sample_rate = rate_;
  packet.sequence = sequence_;
  (void)shared_->packets->try_push(packet);
  // Advances even when the push fails, so the reader can detect a lost packet by the gap in
  // sequence.
  sequence_ = sync::sat_add<std::uint64_t>(sequence_, 1);
  shared_->packet_sequence.store(sequence_, std::memory_order_release);
}

}  // namespace corvina::synth
