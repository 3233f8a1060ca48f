#pragma once
// The actor's audio output: an open request becomes an ALSA stream whose
// worker builds the engine of the four patch tracks for the device's rate and
// hands the engine's control side back here. Also the device lister.
//
//   start_output          opener thread: worker start, then the hand-off wait
//   prepare_plain_output  output worker: engine build and split into sides
//   PerformanceOutput     actor thread: commands, failure and detail texts, stop
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio_output/output_worker.hpp"
#include "input/actor_devices.hpp"
#include "pcm/waveform_capture.hpp"
#include "synth/api/engine.hpp"
#include "synth/api/output.hpp"

namespace corvina::app {

// The engine's track set for an open request. A sampled piano that cannot
// start is built as the modal piano, with a warning. control thread
synth::TrackSetSpec engine_track_set(const OpenRequest& request);

// The engine's control side on its way from the output worker to the
// starter. At most one send; a send after the receiver gave up, or a second
// one, is refused and the control side is freed on the sending thread.
class EngineHandoff {
 public:
  struct ControlSide {
    synth::EngineOutput engine;
    std::optional<pcm::WaveformCaptureReader> capture;
  };
  // worker thread; never blocks on the receiver.
  bool send(ControlSide control);
  // starter thread; waits at most `limit`. Gives up the receiving end either way.
  std::optional<ControlSide> receive(std::chrono::milliseconds limit);

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::optional<ControlSide> slot_;
  bool receiver_gone_ = false;
  bool sent_ = false;
};

// Builds the engine for the stream's rate from the open request's tracks,
// wires its output and sends the control side; gives the audio side.
// output worker thread; allocates.
std::expected<audio::AudioSide, audio::OutputError> prepare_plain_output(const audio::OutputStreamInfo& info,
                                                                            bool scope_capture,
                                                                            const OpenRequest& request,
                                                                            EngineHandoff& handoff);

using PrepareWithHandoff = std::function<std::expected<audio::AudioSide, audio::OutputError>(
    const audio::OutputStreamInfo&, EngineHandoff&)>;

struct StartEnvironment {
  audio::WorkerEnvironment worker;
  std::chrono::milliseconds handoff_wait{5000};
  bool scope_capture = false;
  // Stands in for prepare_plain_output when set.
  PrepareWithHandoff prepare;
};

class PerformanceOutput;

// opener thread; blocks while the device opens (start budget 5 s, the engine
// build not counted) and for at most `handoff_wait` more for the engine.
std::expected<std::unique_ptr<PerformanceOutput>, OutputError> start_output(const OpenRequest& request,
                                                                            const StartEnvironment& environment = {});

class PerformanceOutput final : public RunningOutput {
 public:
  PerformanceOutput(audio::OutputStream stream, EngineHandoff::ControlSide control)
      : stream_(std::move(stream)), engine_(std::move(control.engine)), capture_(std::move(control.capture)) {}
  // Stops the stream, then frees the engine's control side.
  ~PerformanceOutput() override;

  // actor thread; never waits
  bool try_send(const EngineRecord& record) noexcept override;
  std::optional<std::string> failure_text() override;
  std::optional<std::string> stream_detail() override;
  OutputStreamInfo info() const override;
  EngineFigures telemetry() const override;
  std::uint64_t device_underruns() const override { return stream_.underruns(); }
  std::optional<std::string> piano_substitute() const override;

  void stop();
  const audio::OutputStream& stream() const noexcept { return stream_; }
  synth::EngineOutput& engine() noexcept { return *engine_; }
  // Present when the output was opened with the scope capture on.
  std::optional<pcm::WaveformCaptureReader>& capture() noexcept { return capture_; }

 private:
  audio::OutputStream stream_;
  std::optional<synth::EngineOutput> engine_;
  std::optional<pcm::WaveformCaptureReader> capture_;
  // Read with the figures, so that a track's refused notes are logged once.
  mutable synth::BudgetRefusalLog budget_log_;
};

// The actor's operations on a running output.
bool send_engine_command(PerformanceOutput& output, const synth::EngineCommand& command);
std::optional<std::string> output_failure_text(PerformanceOutput& output);
std::optional<std::string> output_stream_text(const PerformanceOutput& output);
void stop_output(PerformanceOutput& output);

class PerformanceOutputStarter final : public OutputStarter {
 public:
  explicit PerformanceOutputStarter(StartEnvironment environment = {}) : environment_(std::move(environment)) {}
  OpenResult start(const OpenRequest& request) override;

 private:
  StartEnvironment environment_;
};

class AlsaDeviceLister final : public AudioDeviceLister {
 public:
  std::expected<std::vector<OutputDeviceEntry>, AudioOutputError> list_outputs() override;
};

}  // namespace corvina::app
