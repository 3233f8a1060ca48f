// Sections: stand-in services and environment reading; construction and the
// prologue; one pass (flags, requests, commands, MIDI, devices, wait); the exit
// sequence; the device scan step; the output lifecycle step; status building.
#include "input/actor.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "input/patches.hpp"
#include "synth/api/streaming.hpp"
#include "sync/log.hpp"
#include "sync/memory.hpp"
#include "sync/saturating.hpp"
#include "sync/text.hpp"
#include "sync/utf8.hpp"

namespace corvina::app {

using namespace std::chrono_literals;
using performance::PerformanceAdapter;

namespace {

// Waits between failed opens run 250 ms, 500 ms, 1 s, 2 s, 4 s and then 8 s for each further
// failure.
constexpr Duration kFirstRetry = 250ms;
constexpr Duration kLongestRetry = 8s;
constexpr Duration kPublishPeriod = 16ms;
constexpr std::chrono::microseconds kCommandWait = 750us;
constexpr int kCommandsPerPass = 256;

class UnavailableStarter final : public OutputStarter {
 public:
  OpenResult start(const OpenRequest&) override {
    return std::unexpected(OutputError::output(AudioOutputError::device("no audio output back-end in this build")));
  }
};

class UnavailableLister final : public AudioDeviceLister {
 public:
  std::expected<std::vector<OutputDeviceEntry>, AudioOutputError> list_outputs() override {
    return std::unexpected(AudioOutputError::device("no audio output back-end in this build"));
  }
};

class UnavailableMidiBackend final : public MidiBackend {
 public:
  std::expected<MidiPortList, std::string> list_ports() override {
    return std::unexpected(std::string("could not enumerate MIDI devices: no MIDI back-end in this build"));
  }
  std::expected<std::pair<std::string, std::string>, std::string> connect(const std::string&, std::uint32_t,
                                                                          const MidiSharedHandles&) override {
    return std::unexpected(std::string("could not open MIDI service: no MIDI back-end in this build"));
  }
  void disconnect() override {}
};

class UnavailableMidiFactory final : public MidiBackendFactory {
 public:
  std::unique_ptr<MidiBackend> create() const override { return std::make_unique<UnavailableMidiBackend>(); }
};

}  // namespace

// The constructor initialises services_ through this call, and starter_, lister_ and clock_ are
// then copied from the result. services_ must therefore stay declared ahead of them in the class.
ActorServices ActorServices::completed() && {
  if (!starter) starter = std::make_shared<UnavailableStarter>();
  if (!lister) lister = std::make_shared<UnavailableLister>();
  if (!midi) midi = std::make_shared<UnavailableMidiFactory>();
  // Unlike the three device services above, the clock, bank discovery and environment fall back to
  // real implementations, not to ones that report an error.
  if (!clock) clock = system_clock();
  if (!discover_bank) {
    discover_bank = [](const BankProgress& progress, const CancelToken& cancel) {
      return bank_discovery::resolve_bank_location(progress, cancel);
    };
  }
  if (!environment) {
    environment = [](std::string_view name) -> std::optional<std::string> {
      // getenv needs a terminated string, which a string_view does not promise, so the name is
      // copied first.
      const char* value = std::getenv(std::string(name).c_str());
      if (!value) return std::nullopt;
      return std::string(value);
    };
  }
  return std::move(*this);
}

std::optional<std::string> read_setting(const ActorServices& services, std::string_view name) {
  if (!services.environment) return std::nullopt;
  std::optional<std::string> raw = services.environment(name);
  if (!raw) return std::nullopt;
  return sync::utf8::trimmed_text(*raw);
}

// "+512" gives 512, while "+" alone, "++5" and "5 12" give nothing. A caller can tell a rejected
// text from a real 0, because "0" parses as zero.
std::optional<std::uint32_t> parse_buffer_frames(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from wrapping: it is at most 4294967295
    // before the next multiplication. "4294967296" reaches 429496729 * 10 + 6 and is rejected
    // here.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

PerformanceActor::PerformanceActor(CommandChannel::Receiver commands, BankOutcome bank, const AudioSettings& settings,
                                   std::shared_ptr<PerformanceStatusCell> cell,
                                   std::shared_ptr<SharedActorControls> controls, ActorServices services,
                                   MasterGain master_gain, PatchId selected)
    : services_(std::move(services).completed()),
      commands_(std::move(commands)),
      starter_(services_.starter),
      lister_(services_.lister),
      bank_(std::move(bank)),
      preferred_output_(settings.preferred_output),
      cell_(std::move(cell)),
      controls_(std::move(controls)),
      clock_(services_.clock),
      master_gain_(master_gain),
      selected_(selected) {
  // The environment wins over the saved settings. "default" in any letter case clears the
  // preference, which is how a saved device can be overridden with the default one.
  if (auto device = read_setting(services_, "CORVINA_AUDIO_DEVICE")) {
    if (sync::utf8::ascii_equal_ignoring_case(*device, "default")) {
      preferred_output_.reset();
    } else {
      preferred_output_ = *device;
    }
  }
  std::uint32_t frames = settings.buffer_frames;
  if (auto text = read_setting(services_, "CORVINA_AUDIO_BUFFER_FRAMES")) {
    // Text that does not parse leaves the settings' value in place. Either value is then snapped,
    // so buffer_frames_ holds a snapped size from the start, and later requests can be compared
    // with it.
    if (auto parsed = parse_buffer_frames(*text)) frames = *parsed;
  }
  buffer_frames_ = snap_buffer_frames(frames);
  std::optional<std::string> midi_port = settings.preferred_midi_port;
  if (auto port = read_setting(services_, "CORVINA_MIDI_DEVICE")) midi_port = *port;
  midi_ = std::make_unique<MidiInputController>(midi_port, services_.midi, clock_);
  audio_ = AudioState{};
  last_publish_ = now();
}

// The prologue and the exit sequence each run once even when the stop flag is already set on
// entry. A closed command channel ends the loop through the result of pass.
void PerformanceActor::run() {
  prologue();
  while (!controls_->stop.load(std::memory_order_acquire)) {
    if (!pass()) break;
  }
  exit_sequence();
}

// begin_reopen makes an attempt due at its own reading of the clock, and sync_output gets a later
// reading, so the first open starts here without waiting for a pass. The status is published last
// to show both the scan and the open under way.
void PerformanceActor::prologue() {
  scan_generation_ = sync::sat_add<std::uint64_t>(scan_generation_, 1);
  scan_state_ = {OutputScanState::Kind::Requested, {}};
  poll_device_scan();
  begin_reopen();
  sync_output(now());
  publish_status();
}

// Callers build the batch by passing state_ to the adapter, so the queue receives each change
// together with the state after that step. `at` matters only for note-ons, whose age decides
// whether they are still played when an output arrives.
void PerformanceActor::push_batch(const midi::ActionBatch& batch, Instant at) {
  for (midi::InputChange change : batch.as_slice()) {
    if (midi::change_kind(change) == midi::ChangeKind::NoteOn) {
      const std::uint8_t note = midi::change_value(change);
      if (note < 128) {
        // With an output running this clears the key's bit, otherwise it sets it. A key struck
        // again while waiting takes the newer time, so its wait is measured from the last strike.
        waiting_.set(note, running_ == nullptr);
        struck_at_[note] = at;
      }
    }
    queue_.push_change(change, selected_, state_);
  }
}

void PerformanceActor::apply_command(const SentCommand& command) {
  push_batch(PerformanceAdapter::apply_action(state_, command.command), command.sent.value_or(now()));
}

// Used when the MIDI connection changes or messages were lost: the note-offs for held keys may
// never arrive, and without a release on all 16 channels those notes would hang.
void PerformanceActor::release_midi_sources() {
  for (std::uint8_t channel = 0; channel < 16; ++channel) {
    const auto word = midi::make_action(midi::ActionKind::ReleaseSource, midi::midi_input::source_slot(0, channel));
    push_batch(PerformanceAdapter::apply_midi_state_batch(state_, word), now());
  }
}

// Raising the generation makes the result of an opener already in flight stale, since sync_output
// compares the two. The fresh backoff also lifts a stopped state and makes an attempt due now. A
// running output is left alone here; sync_output hands it over when the attempt starts.
void PerformanceActor::begin_reopen() {
  open_generation_ = sync::sat_add<std::uint64_t>(open_generation_, 1);
  backoff_ = RetryBackoff{kFirstRetry, now(), 0, false};
  audio_ = AudioState{};
}

void PerformanceActor::take_device_requests() {
  RequestSlot requests = controls_->take_requests();
  // The reasons to reopen are gathered in one flag, so a new device and a new buffer size taken in
  // the same pass cause one reopen, not two.
  bool reopen = requests.retry_audio;
  if (requests.rescan) {
    // A scan already running is not interrupted. Its generation no longer matches, so
    // poll_device_scan drops its result and starts a new scan.
    scan_generation_ = sync::sat_add<std::uint64_t>(scan_generation_, 1);
    scan_state_ = {OutputScanState::Kind::Requested, {}};
  }
  // The outer optional says whether a device was requested; the inner one may be empty, meaning no
  // preferred device. Asking for the current choice again does not interrupt the sound.
  if (requests.output && *requests.output != preferred_output_) {
    preferred_output_ = *requests.output;
    reopen = true;
  }
  if (requests.buffer_requested) {
    // Snapped before the comparison, so a request that lands on the current size does not reopen
    // the output.
    const std::uint32_t frames = snap_buffer_frames(requests.buffer_frames);
    if (frames != buffer_frames_) {
      buffer_frames_ = frames;
      reopen = true;
    }
  }
  // A patch number of kPatchCount or above selects nothing, and this check must come before the
  // cast to PatchId.
  if (requests.patch < kPatchCount && static_cast<PatchId>(requests.patch) != selected_) {
    const PatchId old = selected_;
    selected_ = static_cast<PatchId>(requests.patch);
    // With a reopen pending the new engine is built with the new selection.
    if (!reopen) queue_.switch_patch(old, selected_, state_);
  }
  if (reopen) begin_reopen();
  if (requests.midi_port) {
    if (midi_->set_preferred_port(*requests.midi_port)) release_midi_sources();
  }
  if (requests.refresh_midi && midi_->has_worker()) midi_->refresh();
}

bool PerformanceActor::pass(bool wait_for_command) {
  // 1. Panic and resync: the queued commands are stale, the engine starts over.
  const bool panic = controls_->panic.exchange(false, std::memory_order_acq_rel);
  // Both flags are exchanged before either is tested. Joining the calls with || would leave resync
  // set after a panic and repeat the work in the next pass.
  const bool resync = controls_->resync.exchange(false, std::memory_order_acq_rel);
  if (panic || resync) {
    SentCommand dropped;
    for (;;) {
      const ReceiveResult r = commands_.try_receive(dropped);
      if (r == ReceiveResult::Received) continue;
      // A closed channel sets the stop flag but does not leave the pass, so the panic below still
      // reaches the engine.
      if (r == ReceiveResult::Closed) controls_->stop.store(true, std::memory_order_release);
      break;
    }
    // The order matters: the panic changes the state, the length is then counted as dropped while
    // the backlog is still there, and resync works from the state after the panic. The count
    // includes whatever the panic batch itself queued.
    push_batch(PerformanceAdapter::apply_midi_state_batch(state_, midi::make_action(midi::ActionKind::Panic, 0)), now());
    queue_.add_dropped(queue_.length());
    queue_.resync(selected_, state_);
  }
  // 2. Master gain.
  if (controls_->gain_changed.exchange(false, std::memory_order_acq_rel)) {
    // A relaxed load is enough because the exchange on gain_changed has acquire ordering, provided
    // the writer stores the gain before it raises the flag with release.
    master_gain_ = controls_->master_gain.load(std::memory_order_relaxed);
    queue_.push_master_gain(master_gain_, selected_, state_);
  }
  // 3-5. Device requests, MIDI port and refresh.
  take_device_requests();
  // 6. Window commands.
  bool closed = false;
  SentCommand command;
  // The limit keeps a flood of window commands from holding up MIDI and the output. What is left
  // stays in the channel for the next pass.
  for (int i = 0; i < kCommandsPerPass; ++i) {
    const ReceiveResult r = commands_.try_receive(command);
    if (r == ReceiveResult::Empty) break;
    if (r == ReceiveResult::Closed) {
      controls_->stop.store(true, std::memory_order_release);
      closed = true;
      break;
    }
    apply_command(command);
  }
  // 7. A message the MIDI callback could not store: start MIDI over.
  const std::uint64_t overflow = midi_->overflow_signal();
  // The signal is compared with the last value seen, so several overflows between two passes lead
  // to one recovery.
  if (overflow != seen_overflow_) {
    seen_overflow_ = overflow;
    midi_overflow_recoveries_ = sync::sat_add<std::uint64_t>(midi_overflow_recoveries_, 1);
    midi_->midi_activity() = 0;
    // Pending messages are discarded before the release. Otherwise the drain below could replay
    // older note-ons after their source had been released, with their note-offs possibly lost.
    midi_->discard_pending();
    release_midi_sources();
  }
  // 8. A lost MIDI connection.
  if (midi_->poll()) release_midi_sources();
  // 9. MIDI messages.
  midi::MidiDrainResult drained;
  midi_->drain(drained);
  // All messages of one drain share this time, so a MIDI note's wait is counted from when the
  // actor took it, not from when it reached the callback.
  const Instant drained_at = now();
  for (std::uint32_t i = 0; i < drained.count; ++i) {
    push_batch(PerformanceAdapter::apply_midi_state_batch(state_, drained.actions[i]), drained_at);
  }
  // 10. Devices and status.
  poll_device_scan();
  const Instant t = now();
  sync_output(t);
  if (t - last_publish_ >= kPublishPeriod) publish_status();
  // Tested only after sync_output, so commands taken in step 6 before the channel closed are still
  // flushed to a running output.
  if (closed) return false;
  // 11. Wait for the next window command.
  if (!wait_for_command) return true;
  // The deadline uses the real steady clock even when another clock was injected, so an injected
  // clock that stands still cannot stretch this wait.
  const ReceiveResult r = commands_.receive_until(command, std::chrono::steady_clock::now() + kCommandWait);
  if (r == ReceiveResult::Closed) {
    controls_->stop.store(true, std::memory_order_release);
    return false;
  }
  // This command is only queued here. The next pass flushes it, or the exit sequence does if the
  // stop flag has been set meanwhile.
  if (r == ReceiveResult::Received) apply_command(command);
  return true;
}

// MIDI is disconnected first, then the panic is queued and flushed while the output still exists.
// midi_ goes last because publish_status reads it, so no pass or publish may follow this call.
void PerformanceActor::exit_sequence() {
  if (midi_->set_preferred_port(std::nullopt)) release_midi_sources();
  push_batch(PerformanceAdapter::apply_midi_state_batch(state_, midi::make_action(midi::ActionKind::Panic, 0)), now());
  if (running_) {
    queue_.flush(selected_, state_, *running_);
    // running_ must be empty before the final status is published: audio_state rebuilds a ready
    // state from a running output and would overwrite the "stopped" text.
    running_.reset();  // stops the stream
  }
  retired_.clear();
  if (opener_) {
    OpenResult late = opener_->finish();  // an output it produced is stopped here
    opener_.reset();
  }
  scan_.reset();
  audio_ = AudioState::error("audio actor stopped");
  publish_status();
  midi_.reset();
}

// At most one scan runs at a time. The state stays Requested from the request until a matching
// result arrives, and the scan_ check keeps later passes from starting a second one. A failed scan
// is not repeated until another rescan is requested.
void PerformanceActor::poll_device_scan() {
  if (scan_) {
    DeviceScan::Poll polled = scan_->poll();
    if (std::holds_alternative<DeviceScan::Pending>(polled)) return;
    const std::uint64_t generation = scan_->generation();
    scan_.reset();
    // If scan 1 finishes after a rescan raised the generation to 2, its list is dropped and the
    // state is still Requested, so the block below starts scan 2 in this same call.
    if (generation == scan_generation_) {
      ScanResult& result = std::get<ScanResult>(polled);
      if (result) {
        devices_ = std::move(*result);
        scan_state_ = {OutputScanState::Kind::Ready, {}};
      } else {
        scan_state_ = {OutputScanState::Kind::Failed, result.error().display()};
      }
    }
  }
  if (!scan_ && scan_state_.kind == OutputScanState::Kind::Requested) {
    auto started = DeviceScan::spawn(scan_generation_, lister_);
    if (!started) {
      scan_state_ = {OutputScanState::Kind::Failed, started.error().display()};
    } else {
      scans_started_ = sync::sat_add<std::uint64_t>(scans_started_, 1);
      scan_.emplace(std::move(*started));
    }
  }
}

// Takes the larger of the two buffer sizes. At 48000 Hz, 512 frames last about 10.7 ms, leaving
// 150 - 17 - 10.7 = 122.3 ms, which is cut to 100. 4096 frames last 85.3 ms and leave 47.7 ms;
// 8192 frames leave less than nothing, which becomes 0. A zero rate counts as no buffering and
// avoids the division.
Duration PerformanceActor::longest_wait(const OutputStreamInfo& info) noexcept {
  const std::uint32_t frames = std::max(info.device_buffer_frames, info.buffer_frames);
  const Duration buffered = info.sample_rate == 0 ? Duration::zero()
                                                  : std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
                                                        static_cast<double>(frames) / info.sample_rate));
  const Duration left = kHeardWithin - kWindowFrame - buffered;
  return std::clamp(left, Duration::zero(), kLongestWait);
}

KeySet PerformanceActor::waited_too_long(Instant t, Duration longest) const {
  KeySet late;
  // A key that waited exactly `longest` is still in time. struck_at_ is read for waiting keys
  // only, as other entries are old or were never set.
  for (std::size_t note = 0; note < 128; ++note) late.set(note, waiting_.test(note) && t - struck_at_[note] > longest);
  return late;
}

// The current delay is used before it is doubled, so the first failure after a reset waits 250 ms
// and leaves 500 ms for the next one.
void PerformanceActor::schedule_failed_retry(Instant t) {
  backoff_.next_attempt = t + backoff_.delay;
  backoff_.delay = std::min<Duration>(backoff_.delay * 2, kLongestRetry);
  backoff_.stopped = false;
  backoff_.failed_attempts = sync::sat_add<std::uint32_t>(backoff_.failed_attempts, 1);
}

// The step order matters: a finished opener is taken in before a new attempt can replace it, and
// the flush comes last so that it sees the output that survived the failure check. While none
// runs, changes gather in queue_ until the resync of the next successful open.
void PerformanceActor::sync_output(Instant t) {
  // 1. The opener's result.
  if (opener_) {
    AudioOutputOpener::Poll polled = opener_->poll();
    if (!std::holds_alternative<AudioOutputOpener::Pending>(polled)) {
      // The attempt number is read before the reset destroys the opener. The polled result is held
      // separately and outlives it.
      const std::uint64_t attempt = opener_->attempt();
      opener_.reset();
      OpenResult& result = std::get<OpenResult>(polled);
      if (attempt == open_generation_) {
        if (result) {
          opens_succeeded_ = sync::sat_add<std::uint64_t>(opens_succeeded_, 1);
          // With no next attempt set, step 2 stays idle while this output runs, until begin_reopen
          // or a failure schedules one.
          backoff_ = RetryBackoff{kFirstRetry, std::nullopt, 0, false};
          // Late keys are marked before the resync so that it can leave them out. With 512 frames
          // at 48000 Hz, a key struck 120 ms ago stays silent and one struck 80 ms ago is played.
          // The stream info must be read before the output is moved into running_.
          queue_.leave_unheard(waited_too_long(t, longest_wait((*result)->info())));
          waiting_.reset();
          // The new engine has seen none of the queued changes, so they are counted as dropped and
          // the current state is sent in their place.
          queue_.add_dropped(queue_.length());
          queue_.resync(selected_, state_);
          // The open request carried the gain as it was when the attempt started, and it may have
          // changed while the opener worked.
          queue_.push_master_gain(master_gain_, selected_, state_);
          running_ = std::move(*result);
          // Underruns are counted per output, so the baseline starts again at zero.
          underruns_seen_ = 0;
          audio_ = ready_for(*running_);
          queue_.flush(selected_, state_, *running_);
          // The engine's build scratch on the opener and output threads is
          // freed once the output runs; their arenas keep the pages otherwise.
          sync::return_free_heap();
        } else {
          audio_ = AudioState::error(result.error().display());
          if (output_start_timed_out(result.error())) {
            // After a timeout no retry is scheduled. Only begin_reopen clears `stopped`: a retry
            // request, another device or another buffer size.
            backoff_.next_attempt.reset();
            backoff_.delay = kFirstRetry;
            backoff_.stopped = true;
            backoff_.failed_attempts = sync::sat_add<std::uint32_t>(backoff_.failed_attempts, 1);
          } else {
            schedule_failed_retry(t);
          }
        }
      } else if (result) {
        // This output was opened for a request that has since been replaced. It is kept for the
        // next opener to take over, not released on this thread.
        retired_.push_back(std::move(*result));
      }
    }
  }
  // 2. A new attempt when one is due.
  if (!backoff_.stopped && backoff_.next_attempt && t >= *backoff_.next_attempt) {
    OpenRequest request = build_open_request(preferred_output_, buffer_frames_, master_gain_, selected_, bank_.bank);
    std::vector<OutputPtr> handed = std::move(retired_);
    // A moved-from vector has no promised content, so it is cleared before it is used again.
    retired_.clear();
    if (running_) {
      // The last underruns are collected before the output leaves this thread. From the move on
      // running_ is empty, so new note-ons count as waiting.
      count_underruns();
      handed.push_back(std::move(running_));
    }
    audio_ = AudioState{};
    // An older opener still in flight is abandoned: detached, and whatever it
    // produces is released on its own thread.
    opener_.reset();
    auto started = AudioOutputOpener::spawn(open_generation_, std::move(request), starter_, std::move(handed));
    if (!started) {
      // When the thread cannot be started, the outputs come back in the error and are kept for the
      // next attempt. The former output is not resumed, so there is silence until an open
      // succeeds.
      retired_ = std::move(started.error().retired);
      audio_ = AudioState::error(started.error().error.display());
      schedule_failed_retry(t);
    } else {
      // Cleared so that later passes do not start a second opener while this one works. The delay
      // is kept, so repeated failures go on lengthening it.
      backoff_.next_attempt.reset();
      opens_started_ = sync::sat_add<std::uint64_t>(opens_started_, 1);
      opener_.emplace(std::move(*started));
    }
  }
  // 3. A running output that stopped working.
  if (running_) {
    count_underruns();
    if (std::optional<std::string> failure = running_->failure_text()) {
      audio_ = AudioState::error(*failure);
      retired_.push_back(std::move(running_));
      open_generation_ = sync::sat_add<std::uint64_t>(open_generation_, 1);
      // These are the values schedule_failed_retry would leave after a first failure: retry in 250
      // ms, then 500 ms, one failure counted. begin_reopen would not do here, as it retries at
      // once and clears the error text.
      backoff_ = RetryBackoff{500ms, t + kFirstRetry, 1, false};
    }
  }
  // 4. Flush. The shown state of a running output is built when it is read
  // (`audio_state`, `publish_status`), not on every pass.
  if (running_) queue_.flush(selected_, state_, *running_);
  if (auto line = underrun_log_.update(device_underruns_, t)) sync::log::warn(kAudioOutputLogTarget, *line);
}

// Needs a running output. Only growth is added: going from 3 to 5 adds 2, while a lower reading
// adds nothing and becomes the new baseline.
void PerformanceActor::count_underruns() {
  const std::uint64_t now_seen = running_->device_underruns();
  if (now_seen > underruns_seen_) device_underruns_ = sync::sat_add(device_underruns_, now_seen - underruns_seen_);
  underruns_seen_ = now_seen;
}

// Writes the mutable audio_ from a const method, so it belongs on the actor's thread. The next
// state change overwrites what the returned reference shows.
const AudioState& PerformanceActor::audio_state() const {
  if (running_) audio_ = ready_for(*running_);
  return audio_;
}

AudioState PerformanceActor::ready_for(RunningOutput& output) const {
  const OutputStreamInfo info = output.info();
  AudioState::Ready ready;
  ready.device_name = info.device_name;
  ready.output_detail = output.stream_detail();
  ready.sample_rate = info.sample_rate;
  ready.buffer_frames = info.buffer_frames;
  ready.device_period_frames = info.device_period_frames;
  ready.device_buffer_frames = info.device_buffer_frames;
  ready.direct_hardware = info.direct_hardware;
  ready.channels = info.channels;
  ready.active_voices = output.telemetry().active_voices;
  ready.selected_patch = selected_;
  ready.patch_family = patch_family(selected_);
  if (is_piano_patch(selected_)) {
    auto [label, status] = piano_shown(&output);
    ready.piano_label = std::move(label);
    ready.piano_status = std::move(status);
  }
  return {std::move(ready)};
}

// Without an output, or when it reports no substitute, the discovery result is shown unchanged.
// Otherwise the label and status describe the built-in piano, while the source of the bank that
// was found is kept.
std::pair<std::string, BankStatus> PerformanceActor::piano_shown(const RunningOutput* output) const {
  const std::optional<std::string> why = output ? output->piano_substitute() : std::nullopt;
  if (!why) return {bank_.label, bank_.status};
  // The bank was found, but its streaming could not start on this output.
  BankSource source = BuiltInSource{};
  if (const auto* ready = std::get_if<BankReady>(&bank_.status)) source = ready->source;
  if (const auto* degraded = std::get_if<BankDegraded>(&bank_.status)) source = degraded->source;
  return {std::string(kFallbackLabel), BankDegraded{sync::fill("{}; using the built-in piano", *why), std::move(source)}};
}

PerformanceFigures PerformanceActor::figures(Instant t) const {
  PerformanceFigures f;
  f.ui_events_dropped = controls_->dropped_commands.load(std::memory_order_relaxed);
  f.midi_packets_dropped = midi_->dropped_messages();
  f.midi_overflow_recoveries = midi_overflow_recoveries_;
  f.midi_last_timestamp = midi_->last_timestamp();
  f.midi_operations = midi_->operations();
  f.midi_busy = midi_->busy();
  f.engine_queue_length = queue_.length();
  f.engine_push_failures = queue_.failed_pushes();
  f.engine_commands_dropped = queue_.dropped_commands();
  f.engine_resyncs = queue_.resyncs();
  f.engine_resyncs_delivered = queue_.resyncs_delivered();
  f.audio_opens_succeeded = opens_succeeded_;
  f.device_underruns = device_underruns_;
  f.audio_opens_started = opens_started_;
  f.audio_open_failures = backoff_.failed_attempts;
  f.audio_retry_stopped = backoff_.stopped;
  // Left unset while an open is in flight or an output runs, since no attempt is scheduled then.
  if (!backoff_.stopped && backoff_.next_attempt) f.audio_retry_in_ms = millis_until(t, *backoff_.next_attempt);
  f.audio_opening = opener_.has_value();
  f.output_scans_started = scans_started_;
  f.output_scan_running = scan_.has_value();
  // True when a rescan was requested after this scan began, so its result will be dropped.
  f.output_scan_stale = scan_.has_value() && scan_->generation() != scan_generation_;
  if (running_) {
    const EngineFigures engine = running_->telemetry();
    f.blocks_rendered = engine.rendered_blocks;
    f.overrun_blocks = engine.overrun_callbacks;
    f.skipped_note_ons = engine.dropped_note_ons;
  }
  // The stream figures keep their defaults unless the bank is streamed and its piano has
  // statistics; each pointer is tested before it is followed.
  if (bank_.bank.kind == PianoSource::Kind::Streamed && bank_.bank.streamed && bank_.bank.streamed->piano &&
      bank_.bank.streamed->piano->stats()) {
    const synth::PianoStreamStats& s = *bank_.bank.streamed->piano->stats();
    f.stream_worker_packets = s.worker_decode_packets();
    f.stream_underrun_frames = s.underrun_frames();
    f.stream_dropped_starts = s.dropped_starts();
    f.stream_dropped_cancels = s.dropped_cancels();
    f.stream_decode_errors = s.decode_errors();
    f.stream_callback_decodes = s.non_worker_decode_attempts();
    f.stream_open_streams = s.status_word();
    f.stream_last_error = static_cast<std::uint8_t>(s.last_decode_error());
  }
  return f;
}

void PerformanceActor::publish_status() {
  const Instant t = now();
  PerformanceStatus next;
  next.figures = figures(t);
  next.audio = audio_state();
  next.output_devices = devices_;
  next.output_scan = scan_state_;
  next.midi = midi_->status();
  next.midi_ports = midi_->ports();
  next.keybed = performance::KeybedView::from_state(state_);
  next.sustain = next.keybed.any_sustain;
  // The bank status follows the running output whichever patch is selected, whereas ready_for
  // fills in the piano texts for piano patches only.
  next.bank = piano_shown(running_.get()).second;
  const std::optional<bool> changed = cell_->replace(std::move(next));
  // A repaint is asked for only when replace returns a value and that value is true; an empty
  // result counts as no change.
  if (changed && *changed) controls_->repaint_now();
  // Set even when nothing changed, so the 16 ms spacing also holds for unchanged states.
  last_publish_ = t;
}

}  // namespace corvina::app
