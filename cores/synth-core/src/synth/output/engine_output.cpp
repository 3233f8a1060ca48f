/*
 * Assembles an engine output in two halves: the handle that stays with the control side and the
 * feed that goes to the device callback. The engine is configured first, then moved into a
 * renderer that shares the command ring and return mailbox with the handle. Optional parts are
 * installed in the renderer while their readers go into the handle. The renderer is moved into the
 * feed last, so every install has to come before that step.
 */
#include "synth/output/engine_output.hpp"

#include <atomic>

#include "sync/fatal.hpp"
#include "synth/schedule/scheduler.hpp"

namespace corvina::synth {

namespace {

constexpr std::uint64_t kEffectHandoffSlots = 8;

// Source-program streams of this process, so that a publication prepared
// for one output never matches another.
std::uint64_t next_source_identity() noexcept {
  // The first identity handed out is 1, which keeps it apart from the 0 a handle without source
  // programs carries. Relaxed order is enough because only uniqueness matters, not ordering with
  // other memory.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// Friend of EngineOutput, so it can call the private constructor and then fill in members as the
// parts are installed.
struct EngineOutputBuilder {
  static std::expected<EngineOutputParts, OutputSetupError> build(SynthEngine engine, const OutputOptions& options) {
    // Ring, return mailbox and schedule channel at one clamped capacity.
    const std::uint64_t capacity = command_capacity::clamp(options.command_capacity);
    auto ring = make_engine_command_ring(capacity);
    auto mailbox = sync::ReturnMailbox<NoteListBatch>::create(kNoteListReturnSlots);
    ScheduleChannelParts schedule = make_schedule_channel(capacity);

    if (options.effect_handoff) {
      // The engine is moved into the call and comes back only on success, so the local is
      // reassigned before its next use.
      auto enabled = SynthEngine::enable_effect_handoff(std::move(engine), kEffectHandoffSlots);
      if (!enabled) return std::unexpected(OutputSetupError{enabled.error().text()});
      engine = std::move(*enabled);
    }
    // Render-ahead is checked before anything runs.
    if (options.render_ahead) {
      if (auto valid = validate_render_ahead(*options.render_ahead); !valid) {
        return std::unexpected(OutputSetupError{valid.error().text()});
      }
    }
    // The handle's own references on the telemetry and on replacement.
    std::shared_ptr<EngineTelemetry> telemetry = engine.telemetry();
    // Must be fetched before the engine is moved into the renderer below.
    std::optional<ReplacementHandle> replacement = engine.replacement_handle();
    std::shared_ptr<SourceProgramPort> source_port;
    if (options.source_programs) {
      // Source programs without replacement break a precondition of the caller, so this is fatal
      // rather than an OutputSetupError.
      if (!replacement) sync::fatal("source programs validated with replacement policy");
      source_port = std::make_shared<SourceProgramPort>();
    }

    // The renderer.
    OutputRenderer renderer(std::move(engine), ring, mailbox, std::move(schedule.receiver));
    EngineOutput output(EngineCommandSender(ring, mailbox), sync::ReturnMailboxControl<NoteListBatch>(mailbox),
                        std::move(telemetry));
    output.replacement_ = std::move(replacement);
    if (source_port) {
      output.source_identity_ = next_source_identity();
      // The renderer and the handle get the same port and identity; the local pointer is moved
      // from only after this call.
      renderer.enable_source_programs(source_port, output.source_identity_);
      output.source_port_ = std::move(source_port);
    }

    // Configured parts, then the diagnostics that are always open.
    if (options.frame_clock) {
      // Without a frame clock the schedule sender stays in the local and is destroyed when build
      // returns.
      auto reader = renderer.install_frame_clock(options.frame_clock->first, options.frame_clock->second);
      if (!reader) return std::unexpected(OutputSetupError{std::string(frame_clock_error_text(reader.error()))});
      output.frame_clock_.emplace(std::move(*reader));
      // The sender half is kept only beside a frame clock.
      output.schedule_sender_.emplace(std::move(schedule.sender));
    }
    if (options.recorder) {
      auto reader = renderer.install_performance_recorder(
          static_cast<std::uint32_t>(renderer.engine().sample_rate()), options.recorder->capacity);
      if (!reader) return std::unexpected(OutputSetupError{std::string(text(reader.error()))});
      output.recorder_.emplace(std::move(*reader));
    }
    if (options.replacement_recording) {
      const ReplacementRecordingOptions& r = *options.replacement_recording;
      auto reader = renderer.install_replacement_recording(r.snapshot_capacity, r.byte_budget, r.command_count);
      if (!reader) return std::unexpected(OutputSetupError{reader.error().text()});
      output.replacement_recording_.emplace(std::move(*reader));
    }
    if (options.observation) {
      auto reader = renderer.install_observation(options.observation->packets, options.observation->interval_us);
      if (!reader) return std::unexpected(OutputSetupError{reader.error().text()});
      output.observation_.emplace(std::move(*reader));
    }
    auto diagnostics = renderer.open_render_diagnostics(kRenderDiagnosticsCapacity);
    if (!diagnostics) return std::unexpected(OutputSetupError{std::string(diagnostics.error().text())});
    output.diagnostics_ = std::move(*diagnostics);

    // The feed.
    auto feed = start_render_ahead(std::move(renderer), options.render_ahead);
    if (!feed) return std::unexpected(OutputSetupError{feed.error().text()});
    output.render_ahead_ = feed->render_ahead_state();
    return EngineOutputParts{std::move(output), std::move(*feed)};
  }
};

// Takes the engine by value; after a failure it is not handed back to the caller.
std::expected<EngineOutputParts, OutputSetupError> build_engine_output(SynthEngine engine,
                                                                       const OutputOptions& options) {
  return EngineOutputBuilder::build(std::move(engine), options);
}

// The first problem found wins: source port, then render-ahead, then the latest render
// diagnostics. If render-ahead has failed and the latest render failed too, only the render-ahead
// message is returned.
std::optional<std::string_view> EngineOutput::source_status() const noexcept {
  if (source_port_) {
    if (auto text = port_status_text(source_port_->current_status())) return text;
  }
  if (render_ahead_ && render_ahead_->current_status() == RenderAheadStatus::Failed) {
    return "render-ahead source failed";
  }
  if (diagnostics_ && diagnostics_->latest_failed()) return "source rendering failed";
  return std::nullopt;
}

}  // namespace corvina::synth
