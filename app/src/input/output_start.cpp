/*
 * Starts an audio stream with a synth engine behind it and joins the two into a
 * `PerformanceOutput`. `start_output` gives the stream worker a prepare callback that builds the
 * engine, returns its audio side to the stream and sends its control side through an
 * `EngineHandoff`. The starter waits a limited time for that control side and stops the stream if
 * it does not come. Afterwards commands, telemetry and failure texts go through
 * `PerformanceOutput`, whose engine half is gone once it has been stopped.
 */
#include "input/output_start.hpp"

#include "audio_output/devices.hpp"
#include "audio/engine_feed.hpp"
#include "input/engine_sender.hpp"
#include "sync/text.hpp"
#include "synth/api/engine.hpp"
#include "synth/api/instruments.hpp"
#include "synth/api/output.hpp"

namespace corvina::app {

namespace {

constexpr std::uint64_t kCaptureRingBlocks = 64;

std::string invalid_input(std::string_view text) { return sync::fill("invalid input: {}", text); }

}  // namespace

// ---- engine ---------------------------------------------------------------

synth::TrackSetSpec engine_track_set(const OpenRequest& request) {
  synth::TrackSetSpec spec;
  spec.voice_limit = request.voice_limit;
  spec.master_gain = request.master_gain.value();
  // The specs keep the order of the request's tracks; `piano_substitute` depends on that when it
  // looks at the first two by index.
  spec.tracks.reserve(request.tracks.size());
  for (const PatchTrack& track : request.tracks) {
    // The factory's track builds a sampled piano that cannot start as the
    // modal piano, with a warning.
    auto described = synth::instrument_factory::track(track.instrument, track.initial_level);
    sync::ensure(described.has_value(), "the patch tracks are kinds this build has");
    spec.tracks.push_back(std::move(*described));
  }
  return spec;
}

// ---- hand-off -------------------------------------------------------------

bool EngineHandoff::send(ControlSide control) {
  std::optional<ControlSide> refused;
  {
    std::lock_guard guard(lock_);
    // `sent_` stays set after `receive` empties the slot, so a hand-off carries at most one
    // control side. A `false` return means the control side was refused and destroyed.
    if (receiver_gone_ || sent_) {
      refused.emplace(std::move(control));
    } else {
      slot_.emplace(std::move(control));
      sent_ = true;
      arrived_.notify_all();
    }
  }
  // A refused control side is freed here, outside the lock.
  return !refused.has_value();
}

// Meant for a single call, since it closes the hand-off whether or not something arrived. The
// predicate lets a control side sent before the wait be taken at once and ignores spurious
// wake-ups.
std::optional<EngineHandoff::ControlSide> EngineHandoff::receive(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  arrived_.wait_for(guard, limit, [&] { return slot_.has_value(); });
  // Set under the lock that `send` takes, so a control side arriving after the timeout is refused
  // instead of lingering in the slot.
  receiver_gone_ = true;
  std::optional<ControlSide> out = std::move(slot_);
  slot_.reset();
  return out;
}

std::expected<audio::AudioSide, audio::OutputError> prepare_plain_output(const audio::OutputStreamInfo& info,
                                                                            bool scope_capture,
                                                                            const OpenRequest& request,
                                                                            EngineHandoff& handoff) {
  // The engine must run at the stream's own rate, which is only known from `info`, so it is built
  // in this callback and not by the starter.
  synth::SynthEngine engine = synth::SynthEngine::ordinary(engine_track_set(request), static_cast<float>(info.sample_rate));
  synth::OutputOptions options;
  options.command_capacity = request.command_capacity;
  auto parts = synth::build_engine_output(std::move(engine), options);
  if (!parts) return std::unexpected(audio::OutputError::engine(invalid_input(parts.error().text)));

  std::shared_ptr<pcm::WaveformCapture> capture;
  if (scope_capture) {
    // Both limits are inclusive: 8000 passes and 7999 is refused. Without scope capture the rate
    // is not checked here.
    if (info.sample_rate < 8000 || info.sample_rate > 384000) {
      return std::unexpected(audio::OutputError::engine(invalid_input("output scope requires an 8..=384 kHz sample rate")));
    }
    capture = pcm::WaveformCapture::create(kCaptureRingBlocks);
  }

  audio::AudioSide audio_side;
  audio_side.feed = make_engine_feed(std::move(parts->feed));
  // The audio side's sink and the control side below share the one capture object, so what the
  // stream records can be read from the control side.
  if (capture) audio_side.capture = make_scope_sink(capture);
  EngineHandoff::ControlSide control{std::move(parts->output), std::nullopt};
  if (capture) control.capture.emplace(capture);
  // A starter that gave up leaves the control side to be freed here; the
  // stream goes on until it is told to stop.
  (void)handoff.send(std::move(control));
  return audio_side;
}

// ---- start and stop -------------------------------------------------------

std::expected<std::unique_ptr<PerformanceOutput>, OutputError> start_output(const OpenRequest& request,
                                                                            const StartEnvironment& environment) {
  // Shared with the callback, which may still be using the hand-off after this function has timed
  // out and returned.
  auto handoff = std::make_shared<EngineHandoff>();
  PrepareWithHandoff prepare = environment.prepare;
  if (!prepare) {
    // The request is captured by copy because the callback can outlive the caller's reference.
    prepare = [request, capture = environment.scope_capture](const audio::OutputStreamInfo& info,
                                                             EngineHandoff& to_starter) {
      return prepare_plain_output(info, capture, request, to_starter);
    };
  }
  audio::PrepareAudioSide worker_prepare = [handoff, prepare](const audio::OutputStreamInfo& info) {
    return prepare(info, *handoff);
  };
  auto stream = audio::spawn_output_worker(request.stream, std::move(worker_prepare), environment.worker);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // The wait begins only after the stream was spawned, so a spawn error returns at once without
  // using up the limit.
  std::optional<EngineHandoff::ControlSide> control = handoff->receive(environment.handoff_wait);
  if (!control) {
    // Without the control side there would be no way to send commands or read telemetry, so the
    // stream is not left running.
    stream->stop();
    return std::unexpected(OutputError::output(
        AudioOutputError::device("output stream started but the engine telemetry handoff never arrived")));
  }
  return std::make_unique<PerformanceOutput>(std::move(*stream), std::move(*control));
}

PerformanceOutput::~PerformanceOutput() { stop(); }

// The stream stops first, so its audio side is no longer at work when the engine's control half
// and the capture go. The destructor calls this again after an explicit stop, so each step has to
// bear repeating.
void PerformanceOutput::stop() {
  stream_.stop();
  engine_.reset();
  capture_.reset();
}

// False means either that the output was stopped or that the command ring did not take the record;
// the caller cannot tell which.
bool PerformanceOutput::try_send(const EngineRecord& record) noexcept {
  return engine_ && RingCommandSink(engine_->sender()).try_send(record);
}

// A stream health message takes precedence over the engine's source status. After `stop` only the
// stream can still report something, and an empty result means neither has a failure to report.
std::optional<std::string> PerformanceOutput::failure_text() {
  if (auto health = stream_.health_message()) return health;
  if (!engine_) return std::nullopt;
  if (auto source = engine_->source_status()) return std::string(*source);
  return std::nullopt;
}

std::optional<std::string> PerformanceOutput::stream_detail() { return stream_.detail(); }

OutputStreamInfo PerformanceOutput::info() const { return stream_.info(); }

EngineFigures PerformanceOutput::telemetry() const {
  if (!engine_) return {};
  const synth::EngineTelemetry& t = engine_->telemetry();
  // Reading the figures also feeds the budget log, so how often this is called decides how often
  // the log sees new telemetry.
  budget_log_.poll(t);
  return {t.active_voices(), t.rendered_blocks(), t.overrun_callbacks(), t.dropped_note_ons()};
}

std::optional<std::string> PerformanceOutput::piano_substitute() const {
  if (!engine_) return std::nullopt;
  // Tracks 0 and 1 are the two piano patches.
  const auto& tracks = engine_->telemetry().tracks;
  // The size check covers engines with fewer than two tracks. If both pianos were substituted, the
  // text for track 0 is the one returned.
  for (std::size_t t = 0; t < tracks.size() && t < 2; ++t) {
    if (tracks[t].substitute) return tracks[t].substitute;
  }
  return std::nullopt;
}

bool send_engine_command(PerformanceOutput& output, const synth::EngineCommand& command) {
  return output.engine().try_send(command);
}

std::optional<std::string> output_failure_text(PerformanceOutput& output) { return output.failure_text(); }

std::optional<std::string> output_stream_text(const PerformanceOutput& output) { return output.stream().detail(); }

void stop_output(PerformanceOutput& output) { output.stop(); }

// ---- services -------------------------------------------------------------

OpenResult PerformanceOutputStarter::start(const OpenRequest& request) {
  // Can block for as long as `handoff_wait`, so it belongs on an opener thread and not on the
  // actor's.
  auto started = start_output(request, environment_);
  if (!started) return std::unexpected(std::move(started.error()));
  return OutputPtr(std::move(*started));
}

// Enumerates afresh on each call; no list is kept here.
std::expected<std::vector<OutputDeviceEntry>, AudioOutputError> AlsaDeviceLister::list_outputs() {
  return audio::enumerate_output_devices(audio::alsa_layer());
}

}  // namespace corvina::app
