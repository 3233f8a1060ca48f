/*
 * Drives one audio call at a time: it takes staged control-side work, applies commands, lets the
 * scheduler render, then publishes what happened. The host clock read at the start stamps the
 * records, the frame anchor and the diagnostics of that call. Replacement commands, source events
 * and ring commands draw on one event budget before scheduled events get the room left. The
 * install operations build a writer first, hand its reader to the caller and keep the writer in an
 * optional, so the render path skips whatever was not installed.
 */
#include "synth/output/output_renderer.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "synth/output/call_timing.hpp"

namespace corvina::synth {

// Members initialise in declaration order, not in the order written here. The ring parameter is
// read for its capacity before it is moved into ring_, and the telemetry comes from the member
// engine_, which already holds the moved engine. Reordering the fields in the header could read a
// moved-from object.
OutputRenderer::OutputRenderer(SynthEngine engine, std::shared_ptr<EngineCommandRing> ring,
                               std::shared_ptr<sync::ReturnMailbox<NoteListBatch>> mailbox,
                               ScheduleReceiver receiver)
    : mailbox_(std::move(mailbox)),
      engine_(std::move(engine)),
      command_batches_(synth::command_batches(ring->capacity())),
      ring_(std::move(ring)),
      telemetry_(engine_.telemetry()),
      receiver_(std::move(receiver)) {}

std::expected<FrameClockReader, FrameClockError> OutputRenderer::install_frame_clock(
    std::chrono::nanoseconds first_bound, std::chrono::nanoseconds second_bound) {
  // Built before the old clock is touched, so a rejected rate or bound leaves the earlier
  // publisher connected.
  auto parts = make_frame_clock(static_cast<std::uint32_t>(engine_.sample_rate()), first_bound, second_bound);
  if (!parts) return std::unexpected(parts.error());
  frame_clock_.reset();  // the earlier publisher disconnects as it goes
  // The publisher's move assignment is deleted, so a new one has to be constructed in place.
  frame_clock_.emplace(std::move(parts->publisher));
  return std::move(parts->reader);
}

std::expected<PerformanceRecorderReader, PerformanceRecordingError> OutputRenderer::install_performance_recorder(
    std::uint32_t sample_rate, std::uint64_t capacity) {
  auto writer = PerformanceRecorder::create(sample_rate, capacity, receiver_.host_clock());
  if (!writer) return std::unexpected(writer.error());
  // The reader takes the shared state here because the writer is moved from below.
  PerformanceRecorderReader reader(writer->shared());
  recorder_.reset();  // the earlier writer closes as it goes
  recorder_.emplace(std::move(*writer));
  return reader;
}

std::expected<ReplacementRecordingReader, ReplacementRecordingError> OutputRenderer::install_replacement_recording(
    std::uint64_t snapshot_capacity, std::uint64_t byte_budget, std::uint64_t command_count) {
  using Kind = ReplacementRecordingError::Kind;
  if (!snapshot_limits_valid(snapshot_capacity, byte_budget)) {
    return std::unexpected(ReplacementRecordingError{Kind::Exhausted, {}, {}});
  }
  // Checked before anything is created, so an oversized count is reported as a capacity error
  // without building a recording.
  if (command_count > kRecorderMaxCapacity) {
    return std::unexpected(ReplacementRecordingError{Kind::Recording, PerformanceRecordingError::Capacity, {}});
  }
  // Without a recorder there is no take whose rate the recording could match.
  if (!recorder_) return std::unexpected(ReplacementRecordingError{Kind::RateMismatch, {}, {}});
  // The rate comes from the installed recorder and not from the caller, which is what keeps the
  // two recordings at one rate.
  const std::uint32_t rate = recorder_->shared()->sample_rate;
  auto recording = ReplacementRecording::create(rate, snapshot_capacity, byte_budget);
  if (!recording) return std::unexpected(recording.error());
  auto queue = make_capture_queue(*recording, command_count);
  if (!queue) {
    // The queue's capacity failure keeps its meaning; whatever else it reports becomes a
    // sample-rate error.
    return std::unexpected(ReplacementRecordingError{Kind::Recording, queue.error() == capture_failure::kCapacity
                                                                          ? PerformanceRecordingError::Capacity
                                                                          : PerformanceRecordingError::SampleRate,
                                                     {}});
  }
  // Attached only once both the recording and its queue exist, so an earlier failure leaves the
  // recorder as it was. This must precede the return, which moves the recording out.
  recorder_->attach_replacement_recording(*recording, std::move(queue->writer));
  return ReplacementRecordingReader{std::move(*recording), std::move(queue->reader)};
}

std::expected<ObservationReader, ObservationError> OutputRenderer::install_observation(std::uint64_t packets,
                                                                                      std::uint64_t interval_us) {
  auto writer = ObservationWriter::create(static_cast<std::uint32_t>(engine_.sample_rate()), packets, interval_us,
                                          receiver_.host_clock());
  if (!writer) return std::unexpected(writer.error());
  ObservationReader reader(writer->shared());
  observation_.reset();
  observation_.emplace(std::move(*writer));
  return reader;
}

std::expected<std::shared_ptr<RenderDiagnosticsShared>, RenderDiagnosticsError>
OutputRenderer::open_render_diagnostics(std::uint64_t capacity) {
  auto writer = RenderDiagnosticsWriter::open(capacity);
  if (!writer) return std::unexpected(writer.error());
  // Fetched before the writer is moved into the member.
  auto shared = writer->shared();
  diagnostics_.emplace(std::move(*writer));
  return shared;
}

std::optional<FrameClockPublisher> OutputRenderer::take_frame_clock() noexcept {
  std::optional<FrameClockPublisher> out;
  if (frame_clock_) out.emplace(std::move(*frame_clock_));
  // Moving the publisher out leaves the optional engaged. Without this reset the render call would
  // go on publishing through a moved-from publisher.
  frame_clock_.reset();
  return out;
}

void OutputRenderer::take_staged_batch() noexcept {
  // While a batch is parked no new one is taken.
  if (!mailbox_.return_parked()) return;
  NoteListBatch* batch = mailbox_.take_staged();
  if (batch == nullptr) return;
  bool breach = false;
  if (sources_) {
    // The entries are checked as a whole before the install, so one reserved track refuses the
    // entire batch and no part of it reaches the engine.
    for (const NoteListEntry& e : batch->entries) breach |= sources_->reserved(e.track);
  }
  if (breach) {
    sources_->port()->set_status(SourcePortStatus::ReservedTrack);
    if (recorder_) recorder_->note_flags(recorder_flag::kRefused);
  } else {
    engine_.install_note_lists(*batch);
    if (recorder_) recorder_->note_flags(recorder_flag::kNoteListBatch);
  }
  // The batch now holds the replaced lists; the control side frees them.
  mailbox_.give_back(batch);
}

// The engine is told the handoff step has run even when nothing was taken; only a real take is
// recorded, stamped with the call's first host frame.
void OutputRenderer::take_effect_handoff(std::uint64_t h) noexcept {
  const std::optional<EffectHandoffTake> take = engine_.take_effect_handoff();
  engine_.mark_handoff_taken();
  if (take && recorder_) recorder_->record_handoff(h, handoff_payload(*take));
}

// Returns how many records left the ring. `taken` is what the call has already spent, so the sum
// of both stays within the budget. With a budget of 256 and 200 taken, the first turn asks for 56
// records; if it gets them, the next pass sees 256 and stops.
std::uint64_t OutputRenderer::drain_commands(std::uint64_t h, std::uint64_t taken, bool& breach) noexcept {
  // Left uninitialised: every record used is copied in first.
  union Batch {
    Batch() noexcept {}
    EngineCommand records[kRingRecordsPerBatch];
  } storage;
  EngineCommand* batch = storage.records;
  std::uint64_t n = 0;
  for (std::uint64_t b = 0; b < command_batches_; ++b) {
    const std::uint64_t total = n + taken;
    if (total > kCallbackEventBudget - 1) break;
    const std::uint64_t want = std::min(kCallbackEventBudget - total, kRingRecordsPerBatch);
    std::uint64_t k = 0;
    {
      // The turn covers only the copy into local storage. Its scope ends before any command is
      // checked or applied, so the consumer side is not held during engine work.
      EngineCommandRing::ConsumerTurn turn(*ring_);
      if (!turn.held()) break;  // never retried in this call
      k = std::min(turn.available(), want);
      for (std::uint64_t i = 0; i < k; ++i) batch[i] = turn.slot(i);
      turn.consume(k);
    }
    if (sources_) {
      // The batch is checked whole before any of it is applied.
      for (std::uint64_t i = 0; i < k; ++i) breach |= sources_->touches_reserved(batch[i]);
      if (breach) {
        sources_->port()->set_status(SourcePortStatus::ReservedTrack);
        // The offending batch has already been consumed, so it is counted but not applied. Batches
        // applied earlier in this call stay applied.
        return n + k;
      }
    }
    for (std::uint64_t i = 0; i < k; ++i) {
      engine_.apply_command(batch[i]);
      if (recorder_) recorder_->record_command(h, batch[i]);
    }
    n += k;
    // Fewer records than asked for means the ring had no more at that moment, so another turn is
    // not worth taking.
    if (k < want) break;
  }
  return n;
}

// The returned count is charged to the call's event budget by render_block, with or without a
// recorder. No record means nothing was committed and costs nothing.
std::uint64_t OutputRenderer::commit_replacements(std::uint64_t h, std::uint64_t frames) noexcept {
  const std::optional<GroupCommitRecord> record = engine_.commit_replacements(sources_ ? &*sources_ : nullptr, frames);
  engine_.mark_replacements_committed();
  if (!record) return 0;
  const SourceSilences& silences = record->silences;
  sync::ensure(silences.count <= kSourceSilenceLimit, "a replacement commit applies at most 64 commands");
  if (recorder_) {
    for (std::uint64_t i = 0; i < silences.count; ++i) recorder_->record_command(h, silences.commands[i]);
    if (record->publication_committed) recorder_->note_flags(recorder_flag::kRefused);
    if (record->handoff_committed) {
      // A handoff without a token is recorded with payload 0.
      recorder_->record_handoff(h, record->handoff_token ? static_cast<std::uint64_t>(*record->handoff_token) : 0);
    }
    const bool any_member = std::any_of(record->members.begin(), record->members.end(),
                                        [](const GroupCommitRecord::Member& m) { return m.present; });
    // Without a recording owner the replacement cannot be captured. The
    // owner's identity names its recording (high word) and its entry.
    if (any_member) {
      recorder_->record_replacement(
          h, ReplacementEvent{22, record->owner_present, static_cast<std::uint64_t>(record->owner_identity >> 64),
                              static_cast<std::uint64_t>(record->owner_identity)});
    }
  }
  return silences.count;
}

// Requires sources_ to be engaged. The number becomes the refusal code of the block; Running gives
// no code. It is read after take_staged_batch, so a reserved-track status set there can refuse the
// block of the same call.
std::optional<std::uint8_t> OutputRenderer::source_status_refusal() const noexcept {
  switch (sources_->port()->current_status()) {
    case SourcePortStatus::ReservedTrack: return 1;
    case SourcePortStatus::CursorRejected: return 2;
    case SourcePortStatus::BlockBudget: return 0;
    case SourcePortStatus::Running: break;
  }
  return std::nullopt;
}

RenderOutcome OutputRenderer::render_block(std::span<float> left, std::span<float> right, std::uint64_t h,
                                           std::uint64_t frames) {
  PerformanceRecorder* recorder = recorder_ ? &*recorder_ : nullptr;
  const std::uint64_t n = commit_replacements(h, frames);
  std::uint64_t e = 0;
  std::optional<std::uint8_t> refused;
  if (sources_) {
    refused = source_status_refusal();
    if (!refused) {
      // A block the sources cannot prepare within the remaining budget is refused with 0, the same
      // code as the BlockBudget status.
      if (!sources_->prepare_block(frames, kCallbackEventBudget - n)) refused = 0;
      else e = sources_->block_pending() ? sources_->block_events().size() : 0;
    }
  }
  bool breach = false;
  // A refused block leaves the ring untouched, so its commands wait for a later call. Pending
  // source events count as taken here and shrink the drain.
  const std::uint64_t drained = refused ? 0 : drain_commands(h, n + e, breach);
  if (breach) refused = 1;
  if (refused) {
    if (recorder) recorder->account_refusal(h);
    return source_refusal(*refused, *sources_, 0);
  }
  const std::uint64_t taken = n + drained;
  // Source events limit the drain but are not subtracted here, since the sources go to the
  // scheduler next to this room. With a budget of 256, 10 replacement commands, 20 source events
  // and 100 drained commands, the drain could take 226 and the room is 146.
  const std::uint64_t room = taken < kCallbackEventBudget ? kCallbackEventBudget - taken : 0;

  const BlockRecorder block_recorder{recorder, h};
  auto loop = [this, &block_recorder](std::span<float> l, std::span<float> r, std::span<const ScheduledEvent> events) {
    return engine_.render_block(l, r, events, block_recorder.recorder ? &block_recorder : nullptr);
  };
  if (sources_) return Scheduler::render_with_sources(receiver_, left, right, room, recorder, *sources_, loop);
  // Without sources the scheduler gets a small adapter that reduces the engine's outcome to what
  // it needs: invalid events or not, completed or not, and how far events and frames got.
  return Scheduler::render(receiver_, left, right, room, recorder, loop, [](const RenderOutcome& o) {
    return LoopResult{o.kind == RenderOutcome::Kind::InvalidEvents, o.kind == RenderOutcome::Kind::Completed,
                      o.committed_events, o.completed_frames};
  });
}

void OutputRenderer::enable_source_programs(std::shared_ptr<SourceProgramPort> port, std::uint64_t identity) {
  sources_.emplace(std::move(port), identity);
}

RenderOutcome OutputRenderer::render(std::span<float> left, std::span<float> right) noexcept {
  return render_ahead_block(left, right);
}

// An exception from the engine leaves before the publishing steps at the end, so neither the
// anchor nor the timing is updated for that call.
RenderOutcome OutputRenderer::render_ahead_block(std::span<float> left, std::span<float> right) {
  const auto start = std::chrono::steady_clock::now();
  // Taken out even when no frame clock is installed, so an estimate can serve one call at most and
  // never describes a later block.
  const std::optional<FrameClockInstant> estimate = take_driver_estimate();
  // Read once before rendering, because the anchor must name the first frame of the call. The
  // observation below reads the clock again after the block.
  const std::uint64_t h = receiver_.host_clock();
  const std::uint64_t frames = std::min(left.size(), right.size());

  take_staged_batch();
  take_effect_handoff(h);
  const RenderOutcome outcome = render_block(left, right, h, frames);

  if (diagnostics_) diagnostics_->submit(h, frames, outcome);
  if (frame_clock_) {
    // A block that did not complete clears the anchor, so readers do not map frames through a call
    // that stopped early.
    if (outcome.kind == RenderOutcome::Kind::Completed) {
      (void)frame_clock_->publish_anchor(h, outcome.completed_frames, start, estimate);
    } else {
      (void)frame_clock_->clear_anchor();
    }
  }
  if (observation_) observation_->observe(engine_, receiver_.host_clock());
  // Measured from the top of the call, so the mailbox, the commands and the publishing above count
  // towards the overrun check.
  const CallTiming timing = call_timing(std::chrono::steady_clock::now() - start, frames, engine_.sample_rate());
  telemetry_->last_call_micros.store(timing.elapsed_us, std::memory_order_relaxed);
  telemetry_->block_period_micros.store(timing.period_us, std::memory_order_relaxed);
  if (timing.overrun) telemetry_->overruns.fetch_add(1, std::memory_order_relaxed);
  return outcome;
}

}  // namespace corvina::synth
