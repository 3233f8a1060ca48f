#pragma once
// The seams between the performance actor and the devices it drives: the
// audio output starter and lister, the running output, the MIDI backend, the
// piano bank the actor is given, and the repaint notifier. The ALSA layers,
// the engine bootstrap and bank discovery implement these.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio_output/devices.hpp"
#include "audio/discovery.hpp"
#include "audio_output/output_error.hpp"
#include "audio_output/output_worker.hpp"
#include "input/command.hpp"
#include "input/engine_queue.hpp"
#include "input/master_gain.hpp"
#include "midi/ring/midi_ring.hpp"
#include "synth/api/instruments.hpp"

namespace corvina::app {

// Called by the actor after it published a changed status; any thread.
using RepaintNotifier = std::function<void()>;

// ---- piano bank --------------------------------------------------------

// Runs on the actor thread; none means cancelled. The default is
// bank_discovery::resolve_bank_location.
using BankDiscovery = std::function<std::optional<BankOutcome>(const BankProgress&, const CancelToken&)>;

// The bank status as a value the status comparison can use.
bool same_bank_status(const BankStatus& a, const BankStatus& b);

// ---- audio output -------------------------------------------------------

// The output core's own types: the actor speaks them as they are.
using AudioOutputError = audio::AudioOutputError;
using OutputDeviceEntry = audio::OutputDeviceEntry;
using OutputError = audio::OutputError;  // an engine error (its display text) or an audio output error
using OutputRequest = audio::OutputRequest;
using OutputStreamInfo = audio::OutputStreamInfo;

// True when the output did not start because its stream start timed out.
bool output_start_timed_out(const OutputError& error) noexcept;

// One engine track of an open request: the synthesis core's own
// description of the patch's instrument, and the level it starts at.
struct PatchTrack {
  synth::InstrumentDescription instrument;
  float initial_level = 0.0f;
};

// What one open attempt hands the output starter.
struct OpenRequest {
  std::vector<PatchTrack> tracks;  // one per patch, in patch order
  std::uint32_t voice_limit = 96;  // voices across all tracks
  MasterGain master_gain;
  std::uint32_t command_capacity = 2048;
  OutputRequest stream;
};

// The open request for the current settings; tracks 0 and 1 share the bank.
OpenRequest build_open_request(const std::optional<std::string>& device, std::uint32_t buffer_frames,
                               MasterGain master_gain, PatchId selected, const PianoSource& piano);

struct EngineFigures {
  std::uint32_t active_voices = 0;
  std::uint64_t rendered_blocks = 0;
  std::uint32_t overrun_callbacks = 0;
  std::uint32_t dropped_note_ons = 0;
};

// A started output: its stream and the engine's control side. Owned by one
// thread at a time; destroying it stops it (joins its stream worker), which
// the actor only ever lets happen on an opener thread or at exit.
class RunningOutput : public EngineCommandSink {
 public:
  // Why the output stopped working (device gone, stream or source failure).
  virtual std::optional<std::string> failure_text() = 0;
  // The stream's latest supervision warning.
  virtual std::optional<std::string> stream_detail() = 0;
  virtual OutputStreamInfo info() const = 0;
  virtual EngineFigures telemetry() const = 0;
  // Underruns the device recovered from since the output started; any thread.
  virtual std::uint64_t device_underruns() const { return 0; }
  // Why the piano tracks play the built-in piano instead of the bank they
  // were given (its streaming could not start); none when they play it.
  virtual std::optional<std::string> piano_substitute() const { return std::nullopt; }
};
using OutputPtr = std::unique_ptr<RunningOutput>;
using OpenResult = std::expected<OutputPtr, OutputError>;

class OutputStarter {
 public:
  virtual ~OutputStarter() = default;
  // opener thread; may block for seconds.
  virtual OpenResult start(const OpenRequest& request) = 0;
};

class AudioDeviceLister {
 public:
  virtual ~AudioDeviceLister() = default;
  // scanner thread; may block.
  virtual std::expected<std::vector<OutputDeviceEntry>, AudioOutputError> list_outputs() = 0;
};

// ---- MIDI ---------------------------------------------------------------

// (label, name) pairs in enumeration order.
using MidiPortList = std::vector<std::pair<std::string, std::string>>;

struct MidiSharedHandles {
  std::shared_ptr<midi::MidiInputRing> ring;
  std::shared_ptr<midi::MidiInputCounters> counters;
  // The generation of the connection whose source the sequencer announced
  // gone (its port or client left, or the subscription was removed); 0
  // before any. Stored by the MIDI input thread, read by the lifecycle worker.
  std::shared_ptr<std::atomic<std::uint32_t>> source_gone;
};

// Lives on the MIDI lifecycle worker's thread only.
class MidiBackend {
 public:
  virtual ~MidiBackend() = default;
  virtual std::expected<MidiPortList, std::string> list_ports() = 0;
  // On success the connection's callback stamps every message with `generation`.
  virtual std::expected<std::pair<std::string, std::string>, std::string> connect(const std::string& selector,
                                                                                  std::uint32_t generation,
                                                                                  const MidiSharedHandles& shared) = 0;
  virtual void disconnect() = 0;
};

class MidiBackendFactory {
 public:
  virtual ~MidiBackendFactory() = default;
  // Called on the worker thread; the backend starts with nothing connected.
  virtual std::unique_ptr<MidiBackend> create() const = 0;
};

}  // namespace corvina::app
