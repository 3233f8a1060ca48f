#pragma once
// The control side's handle on one running engine output, built together
// with the renderer that goes to the device callback. Used from the
// performance actor's thread only; everything it shares with the audio side
// is lock-free state (command ring, return mailbox, telemetry, diagnostics
// status, render-ahead status, frame clock).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/return_mailbox.hpp"
#include "synth/engine/engine.hpp"
#include "synth/output/command_ring.hpp"
#include "synth/output/frame_clock.hpp"
#include "synth/output/render_ahead.hpp"
#include "synth/output/render_diagnostics.hpp"
#include "synth/schedule/schedule_channel.hpp"

namespace corvina::synth {

struct ObservationOptions {
  std::uint64_t packets = 0;
  std::uint64_t interval_us = 0;
};

struct FrameClockBounds {
  std::chrono::nanoseconds first{};
  std::chrono::nanoseconds second{};
};

struct RecorderOptions {
  std::uint64_t capacity = 0;  // 0 gives 4096
};

struct ReplacementRecordingOptions {
  std::uint64_t snapshot_capacity = 0;
  std::uint64_t byte_budget = 0;
  std::uint64_t command_count = 0;
};

// What the output bootstrap reads; every optional part is off when absent.
// This program passes the command capacity only.
struct OutputOptions {
  std::uint64_t command_capacity = 0;
  // The effect hand-off, installed in the engine with 8 mailbox slots.
  bool effect_handoff = false;
  std::optional<RenderAheadConfig> render_ahead{};
  // Source programs; the engine must have replacement enabled.
  bool source_programs = false;
  std::optional<FrameClockBounds> frame_clock{};
  std::optional<RecorderOptions> recorder{};
  std::optional<ReplacementRecordingOptions> replacement_recording{};
  std::optional<ObservationOptions> observation{};
};

// A set-up failure, with the text of the part that failed.
struct OutputSetupError {
  std::string text;
};

class EngineOutput {
 public:
  EngineOutput(EngineOutput&&) noexcept = default;
  EngineOutput& operator=(EngineOutput&&) noexcept = default;

  // control thread; frees what the renderer handed back; never waits.
  bool try_send(const EngineCommand& command) { return sender_.try_send(command); }
  EngineCommandSender& sender() noexcept { return sender_; }
  // Stage a note-list batch for the next render call.
  sync::ReturnMailboxControl<NoteListBatch>& note_lists() noexcept { return note_lists_; }
  const EngineTelemetry& telemetry() const noexcept { return *telemetry_; }

  // The output's health as one message, or none when it is healthy.
  std::optional<std::string_view> source_status() const noexcept;

  // Present only when a frame clock was installed.
  const std::optional<FrameClockReader>& frame_clock() const noexcept { return frame_clock_; }
  std::optional<ScheduleSender>& schedule_sender() noexcept { return schedule_sender_; }
  const std::shared_ptr<RenderDiagnosticsShared>& render_diagnostics() const noexcept { return diagnostics_; }
  // Present only when a performance recorder (and a replacement recording)
  // were asked for.
  std::optional<PerformanceRecorderReader>& recorder() noexcept { return recorder_; }
  std::optional<ReplacementRecordingReader>& replacement_recording() noexcept { return replacement_recording_; }
  // Present only when observation was asked for.
  std::optional<ObservationReader>& observation() noexcept { return observation_; }
  const std::shared_ptr<RenderAheadShared>& render_ahead() const noexcept { return render_ahead_; }
  // The engine's replacement references, kept when replacement was set up.
  const std::optional<ReplacementHandle>& replacement() const noexcept { return replacement_; }
  // Present only with source programs: the port the renderer reports
  // through, and the identity publications for this output carry.
  const std::shared_ptr<SourceProgramPort>& source_port() const noexcept { return source_port_; }
  std::uint64_t source_identity() const noexcept { return source_identity_; }

 private:
  friend struct EngineOutputBuilder;
  EngineOutput(EngineCommandSender sender, sync::ReturnMailboxControl<NoteListBatch> note_lists,
               std::shared_ptr<EngineTelemetry> telemetry)
      : sender_(std::move(sender)), note_lists_(std::move(note_lists)), telemetry_(std::move(telemetry)) {}

  EngineCommandSender sender_;
  sync::ReturnMailboxControl<NoteListBatch> note_lists_;
  std::shared_ptr<EngineTelemetry> telemetry_;
  std::optional<ScheduleSender> schedule_sender_;
  std::optional<FrameClockReader> frame_clock_;
  std::shared_ptr<RenderAheadShared> render_ahead_;
  std::shared_ptr<RenderDiagnosticsShared> diagnostics_;
  std::optional<PerformanceRecorderReader> recorder_;
  std::optional<ReplacementRecordingReader> replacement_recording_;
  std::optional<ObservationReader> observation_;
  std::optional<ReplacementHandle> replacement_;
  std::shared_ptr<SourceProgramPort> source_port_;
  std::uint64_t source_identity_ = 0;
};

struct EngineOutputParts {
  EngineOutput output;  // stays with the control side
  OutputFeed feed;      // goes to the device callback
};

// Builds the output in a fixed order; the first failure ends it and what was
// built is destroyed. control thread; allocates; with render-ahead, starts
// the worker and waits for its initial audio.
std::expected<EngineOutputParts, OutputSetupError> build_engine_output(SynthEngine engine,
                                                                       const OutputOptions& options);

}  // namespace corvina::synth
