#pragma once
// The audio side's owner of a built engine. The device callback (or the
// render-ahead worker) drives one render call per chunk; each call, in order:
// hands back or takes one staged note-list batch through the return mailbox,
// drains the engine command ring (at most 64 records per consumer-flag
// acquisition, 256 per call), lets the scheduler render the block with the
// due scheduled events, then publishes diagnostics, the frame clock and the
// call's timing. Nothing in a call allocates, waits on a lock or frees a
// control-side object.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "sync/return_mailbox.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/performance_recorder.hpp"
#include "synth/engine/replacement_recording.hpp"
#include "synth/output/command_ring.hpp"
#include "synth/output/frame_clock.hpp"
#include "synth/output/render_diagnostics.hpp"
#include "synth/output/render_observation.hpp"
#include "synth/schedule/scheduler.hpp"
#include "synth/source_program/source_program.hpp"

namespace corvina::synth {

inline constexpr std::uint64_t kRingRecordsPerBatch = 64;
inline constexpr std::uint64_t kNoteListReturnSlots = 8;

// How many batch copies out of a ring of `capacity` one call may make.
constexpr std::uint64_t command_batches(std::uint64_t capacity) noexcept {
  return capacity < kCallbackEventBudget ? (capacity + kRingRecordsPerBatch - 1) / kRingRecordsPerBatch : 4;
}

class OutputRenderer {
 public:
  // control thread
  OutputRenderer(SynthEngine engine, std::shared_ptr<EngineCommandRing> ring,
                 std::shared_ptr<sync::ReturnMailbox<NoteListBatch>> mailbox, ScheduleReceiver receiver);
  OutputRenderer(OutputRenderer&&) noexcept = default;
  OutputRenderer& operator=(OutputRenderer&&) = delete;
  // Never on the audio thread: frees the engine and any parked batch.
  ~OutputRenderer() = default;

  // Install operations, before the first render call. control thread.
  // The frame clock replaces (and disconnects) an earlier one.
  std::expected<FrameClockReader, FrameClockError> install_frame_clock(std::chrono::nanoseconds first_bound,
                                                                       std::chrono::nanoseconds second_bound);
  // Records from the current host clock; replaces (and closes) an earlier
  // writer.
  std::expected<PerformanceRecorderReader, PerformanceRecordingError> install_performance_recorder(
      std::uint32_t sample_rate, std::uint64_t capacity);
  // Needs an installed recorder of the same rate; the capture queue holds
  // `command_count` events (0 gives 4096).
  std::expected<ReplacementRecordingReader, ReplacementRecordingError> install_replacement_recording(
      std::uint64_t snapshot_capacity, std::uint64_t byte_budget, std::uint64_t command_count);
  // Source programs: the reserved-track table, the port and the block slot.
  // Publications arrive through track replacement. control thread; allocates
  void enable_source_programs(std::shared_ptr<SourceProgramPort> port, std::uint64_t identity);
  SourceProgramOutput* source_programs() noexcept { return sources_ ? &*sources_ : nullptr; }
  // Probes at the engine's rate; replaces an earlier writer.
  std::expected<ObservationReader, ObservationError> install_observation(std::uint64_t packets,
                                                                         std::uint64_t interval_us);
  std::expected<std::shared_ptr<RenderDiagnosticsShared>, RenderDiagnosticsError> open_render_diagnostics(
      std::uint64_t capacity = kRenderDiagnosticsCapacity);

  // The callback's playback estimate for the next call's first frame.
  // audio thread; no alloc, no lock.
  void set_driver_estimate(std::optional<FrameClockInstant> estimate) noexcept { pending_estimate_ = estimate; }

  // One render call over min(left, right) frames. audio thread; no alloc,
  // no lock, no wait.
  RenderOutcome render(std::span<float> left, std::span<float> right) noexcept;
  // The same call for the render-ahead worker, whose thread publishes an
  // instrument's exception as its failure instead of ending the process.
  // render-ahead worker; no alloc, no lock, no wait.
  RenderOutcome render_ahead_block(std::span<float> left, std::span<float> right);

  const SynthEngine& engine() const noexcept { return engine_; }
  SynthEngine& engine() noexcept { return engine_; }
  std::uint64_t host_clock() const noexcept { return receiver_.host_clock(); }
  std::uint64_t command_batches() const noexcept { return command_batches_; }
  const ScheduleReceiver& schedule_receiver() const noexcept { return receiver_; }
  // audio thread; no alloc, no lock
  void note_recorder_flags(std::uint32_t bits) noexcept {
    if (recorder_) recorder_->note_flags(bits);
  }
  const PerformanceRecorder* recorder() const noexcept { return recorder_ ? &*recorder_ : nullptr; }

  // For render-ahead: the frame clock publisher and pending estimate move to
  // the consumer.
  std::optional<FrameClockPublisher> take_frame_clock() noexcept;
  std::optional<FrameClockInstant> take_driver_estimate() noexcept { return std::exchange(pending_estimate_, {}); }

 private:
  void take_staged_batch() noexcept;
  void take_effect_handoff(std::uint64_t h) noexcept;
  // Applies ring commands into the room `taken` leaves; with source programs
  // a batch that touches a reserved track sets `breach` and applies nothing.
  std::uint64_t drain_commands(std::uint64_t h, std::uint64_t taken, bool& breach) noexcept;
  std::optional<std::uint8_t> source_status_refusal() const noexcept;
  // Commits a pending replacement group; returns the commands it applied.
  std::uint64_t commit_replacements(std::uint64_t h, std::uint64_t frames) noexcept;
  RenderOutcome render_block(std::span<float> left, std::span<float> right, std::uint64_t h,
                             std::uint64_t frames);

  std::optional<RenderDiagnosticsWriter> diagnostics_;
  std::optional<PerformanceRecorder> recorder_;
  std::optional<SourceProgramOutput> sources_;
  sync::ReturnMailboxAudio<NoteListBatch> mailbox_;
  std::optional<FrameClockInstant> pending_estimate_;
  SynthEngine engine_;
  std::uint64_t command_batches_;
  std::shared_ptr<EngineCommandRing> ring_;
  std::shared_ptr<EngineTelemetry> telemetry_;
  std::optional<FrameClockPublisher> frame_clock_;
  std::optional<ObservationWriter> observation_;
  ScheduleReceiver receiver_;
};

}  // namespace corvina::synth
