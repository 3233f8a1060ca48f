#pragma once
// The performance actor: the one thread that turns input into sound. Each
// pass takes the shared flags and device requests, at most 256 window
// commands and 256 MIDI messages, merges them into the input state, flushes
// the pending engine commands, drives the scan and output state machines,
// publishes the status at most every 16 ms and waits up to 0.75 ms for the
// next command. It never blocks on a device: scans, opens and MIDI run on
// their own threads.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/channel.hpp"
#include "input/clock.hpp"
#include "input/command.hpp"
#include "input/controls.hpp"
#include "input/actor_devices.hpp"
#include "input/engine_queue.hpp"
#include "input/midi_lifecycle.hpp"
#include "input/opener.hpp"
#include "input/scanner.hpp"
#include "input/status.hpp"
#include "input/underrun_log.hpp"
#include "performance/adapter.hpp"

namespace corvina::app {

// A window command with the time the window sent it: commands wait in the
// channel while the bank is checked, and the actor must know how long a
// note waited. Without a time the actor takes its own when it applies it.
struct SentCommand {
  PerformanceCommand command;
  std::optional<Instant> sent;

  SentCommand() = default;
  SentCommand(PerformanceCommand c, std::optional<Instant> at = std::nullopt) : command(std::move(c)), sent(at) {}
};

using CommandChannel = BoundedChannel<SentCommand>;

// Everything the actor reaches outside its own thread, injected by the caller.
struct ActorServices {
  std::shared_ptr<OutputStarter> starter;
  std::shared_ptr<AudioDeviceLister> lister;
  std::shared_ptr<MidiBackendFactory> midi;
  BankDiscovery discover_bank;
  std::shared_ptr<const MonotonicClock> clock;  // null: the system clock
  // Reads one environment variable; null: the process environment.
  std::function<std::optional<std::string>(std::string_view)> environment;

  // Fills every missing service with one that fails with a clear text.
  ActorServices completed() &&;
};

struct RetryBackoff {
  Duration delay = std::chrono::milliseconds(250);
  std::optional<Instant> next_attempt;
  std::uint32_t failed_attempts = 0;
  bool stopped = false;
};

class PerformanceActor {
 public:
  // A note-on that waited for an output is played when the output comes
  // only if it can still be heard within kHeardWithin of its key: it may
  // have waited kLongestWait at most, less when the device's buffer and one
  // window frame (the key's way to the actor) leave less of kHeardWithin.
  static constexpr Duration kHeardWithin = std::chrono::milliseconds(150);
  static constexpr Duration kLongestWait = std::chrono::milliseconds(100);
  static constexpr Duration kWindowFrame = std::chrono::milliseconds(17);
  static Duration longest_wait(const OutputStreamInfo& info) noexcept;

  PerformanceActor(CommandChannel::Receiver commands, BankOutcome bank, const AudioSettings& settings,
                   std::shared_ptr<PerformanceStatusCell> cell, std::shared_ptr<SharedActorControls> controls,
                   ActorServices services, MasterGain master_gain, PatchId selected);
  PerformanceActor(const PerformanceActor&) = delete;
  PerformanceActor& operator=(const PerformanceActor&) = delete;

  // Prologue, passes while the stop flag is clear, exit sequence.
  void run();

  // The steps of `run`, also driven one by one by tests and benchmarks.
  void prologue();
  // One pass; false when the command channel closed.
  bool pass(bool wait_for_command = true);
  void exit_sequence();
  void poll_device_scan();
  void sync_output(Instant now);
  void publish_status();

  const performance::PerformanceState& state() const noexcept { return state_; }
  const PendingEngineQueue& queue() const noexcept { return queue_; }
  // With an output running: its state as of now.
  const AudioState& audio_state() const;
  const RetryBackoff& backoff() const noexcept { return backoff_; }
  const std::optional<std::string>& preferred_output() const noexcept { return preferred_output_; }
  std::uint32_t buffer_frames() const noexcept { return buffer_frames_; }
  PatchId selected_patch() const noexcept { return selected_; }
  MidiInputController& midi() noexcept { return *midi_; }

 private:
  Instant now() const { return clock_->now(); }
  // `at`: when the input behind the batch was played.
  void push_batch(const midi::ActionBatch& batch, Instant at);
  void apply_command(const SentCommand& command);
  void release_midi_sources();
  void take_device_requests();
  void begin_reopen();
  void schedule_failed_retry(Instant now);
  // The waiting keys struck more than `longest` before `now`.
  KeySet waited_too_long(Instant now, Duration longest) const;
  AudioState ready_for(RunningOutput& output) const;
  // The piano patches' label and bank status as `output` really plays them.
  std::pair<std::string, BankStatus> piano_shown(const RunningOutput* output) const;
  PerformanceFigures figures(Instant now) const;
  // Adds what the running output's device recovered from since the last look.
  void count_underruns();

  ActorServices services_;  // completed: every service present
  CommandChannel::Receiver commands_;
  std::optional<AudioOutputOpener> opener_;
  std::optional<DeviceScan> scan_;
  PendingEngineQueue queue_;
  // Keys struck while no output ran, and when: their notes still wait.
  KeySet waiting_;
  std::array<Instant, 128> struck_at_{};
  mutable AudioState audio_;  // a running output's is rebuilt when read
  Instant last_publish_{};
  performance::PerformanceState state_;
  std::unique_ptr<MidiInputController> midi_;
  std::uint64_t midi_overflow_recoveries_ = 0;
  std::uint64_t seen_overflow_ = 0;
  std::shared_ptr<OutputStarter> starter_;
  std::shared_ptr<AudioDeviceLister> lister_;
  BankOutcome bank_;
  OutputPtr running_;
  std::vector<OutputPtr> retired_;
  std::vector<OutputDeviceEntry> devices_;
  std::optional<std::string> preferred_output_;
  OutputScanState scan_state_;
  RetryBackoff backoff_;
  std::shared_ptr<PerformanceStatusCell> cell_;
  std::shared_ptr<SharedActorControls> controls_;
  std::shared_ptr<const MonotonicClock> clock_;
  std::uint64_t scan_generation_ = 0;
  std::uint64_t scans_started_ = 0;
  std::uint64_t opens_succeeded_ = 0;
  std::uint64_t open_generation_ = 0;
  std::uint64_t opens_started_ = 0;
  std::uint64_t device_underruns_ = 0;  // over every output
  std::uint64_t underruns_seen_ = 0;    // of the running output, at the last look
  UnderrunLog underrun_log_;
  MasterGain master_gain_;
  std::uint32_t buffer_frames_ = 512;
  PatchId selected_ = PatchId::StudioGrand;
};

// Environment values as the actor reads them: trimmed of Unicode white space;
// unset, empty or not valid UTF-8 counts as unset.
std::optional<std::string> read_setting(const ActorServices& services, std::string_view name);
// An optional "+", then only decimal digits, within 32 bits.
std::optional<std::uint32_t> parse_buffer_frames(std::string_view text) noexcept;

}  // namespace corvina::app
