#pragma once
// The actor's published snapshot: everything the window can know about the
// actor. Replaced whole at each publish; the window copies it with a try-lock.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "input/clock.hpp"
#include "input/actor_devices.hpp"
#include "input/poison.hpp"
#include "performance/adapter.hpp"

namespace corvina::app {

struct AudioState {
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Ready {
    std::string device_name;
    std::optional<std::string> piano_label;
    std::optional<std::string> output_detail;
    std::optional<BankStatus> piano_status;
    std::uint32_t sample_rate = 0;
    std::uint32_t buffer_frames = 0;
    // What the device holds: its period and whole buffer (0: not known).
    std::uint32_t device_period_frames = 0;
    std::uint32_t device_buffer_frames = 0;
    // Direct hardware or a sound server: what another buffer size would hold.
    bool direct_hardware = false;
    std::uint32_t active_voices = 0;
    std::uint8_t patch_family = 0;
    PatchId selected_patch = PatchId::StudioGrand;
    std::uint16_t channels = 0;
    friend bool operator==(const Ready& a, const Ready& b);
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  std::variant<Connecting, Ready, Error> value;
  friend bool operator==(const AudioState&, const AudioState&) = default;

  static AudioState error(std::string message) { return {Error{std::move(message)}}; }
  const Ready* ready() const noexcept { return std::get_if<Ready>(&value); }
  const Error* failed() const noexcept { return std::get_if<Error>(&value); }
  bool connecting() const noexcept { return std::holds_alternative<Connecting>(value); }
};

struct OutputScanState {
  enum class Kind : std::uint8_t { Idle = 0, Requested = 1, Ready = 2, Failed = 3 };
  Kind kind = Kind::Idle;
  std::string text;  // Failed
  friend bool operator==(const OutputScanState&, const OutputScanState&) = default;
};

// What the window shows of MIDI. Failed means interrupted: a port the user
// chose was connected and is lost; nothing else is a warning. Not being able
// to list or reach the sequencer while no port is wanted, or while a wanted
// port has not come yet, is only the detail of the idle or connecting state.
struct MidiLifecycleStatus {
  enum class Tag : std::uint8_t { Idle = 0, Connecting = 1, Connected = 2, Failed = 3 };
  Tag tag = Tag::Idle;
  // Connecting: the wanted selector; Connected: the port's full name;
  // Failed: the lost port's full name.
  std::optional<std::string> text;
  // Why: the loss (Failed, always present), or the latest listing or
  // connection error (Idle, Connecting).
  std::optional<std::string> detail;
  friend bool operator==(const MidiLifecycleStatus&, const MidiLifecycleStatus&) = default;
  static MidiLifecycleStatus idle(std::optional<std::string> detail = std::nullopt) {
    return {Tag::Idle, std::nullopt, std::move(detail)};
  }
  static MidiLifecycleStatus connecting(std::string selector, std::optional<std::string> detail = std::nullopt) {
    return {Tag::Connecting, std::move(selector), std::move(detail)};
  }
  static MidiLifecycleStatus connected(std::string name) { return {Tag::Connected, std::move(name), std::nullopt}; }
  static MidiLifecycleStatus interrupted(std::string port_name, std::string why) {
    return {Tag::Failed, std::move(port_name), std::move(why)};
  }
};

// Counters shown in the status; not compared by `differs`.
struct PerformanceFigures {
  std::uint64_t ui_events_dropped = 0;
  std::uint64_t midi_packets_dropped = 0;
  std::uint64_t midi_overflow_recoveries = 0;
  std::uint64_t midi_last_timestamp = 0;
  std::uint64_t midi_operations = 0;
  std::uint64_t engine_queue_length = 0;
  std::uint64_t engine_push_failures = 0;
  std::uint64_t engine_commands_dropped = 0;
  std::uint64_t engine_resyncs = 0;
  std::uint64_t engine_resyncs_delivered = 0;
  std::uint64_t audio_opens_succeeded = 0;
  std::uint64_t audio_opens_started = 0;
  std::uint64_t audio_retry_in_ms = 0;
  std::uint64_t output_scans_started = 0;
  std::uint64_t blocks_rendered = 0;
  std::uint64_t stream_worker_packets = 0;
  std::uint64_t stream_underrun_frames = 0;
  std::uint64_t stream_dropped_starts = 0;
  std::uint64_t stream_dropped_cancels = 0;
  std::uint64_t stream_decode_errors = 0;
  std::uint64_t stream_callback_decodes = 0;
  // Underruns the output devices recovered from, over every output opened.
  std::uint64_t device_underruns = 0;
  std::uint32_t audio_open_failures = 0;
  std::uint32_t overrun_blocks = 0;
  std::uint32_t skipped_note_ons = 0;
  std::uint32_t stream_open_streams = 0;
  std::uint8_t stream_last_error = 0;
  bool midi_busy = false;
  bool audio_opening = false;
  bool audio_retry_stopped = false;
  bool output_scan_running = false;
  bool output_scan_stale = false;
};

struct PerformanceStatus {
  AudioState audio;
  std::vector<OutputDeviceEntry> output_devices;
  OutputScanState output_scan;
  MidiLifecycleStatus midi;
  MidiPortList midi_ports;
  bool sustain = false;
  performance::KeybedView keybed;
  BankStatus bank;
  PerformanceFigures figures;

  static PerformanceStatus waiting();
  // True when a field the window shows differs; the figures are not compared.
  static bool differs(const PerformanceStatus& a, const PerformanceStatus& b);
};

// The published status behind a mutex with a poison flag, shared by the actor,
// the handle and the bank-progress writer.
struct PerformanceStatusCell {
  PoisonMutex lock;
  PerformanceStatus status = PerformanceStatus::waiting();

  // Stores the loading stage; repaints when the shown progress changed.
  void publish_source_progress(const RepaintNotifier& repaint, std::uint8_t percent, std::string_view stage);
  // Replaces the status; gives whether it differed, or none when poisoned.
  std::optional<bool> replace(PerformanceStatus next);
};

// Milliseconds from `now` to `next`, rounded up; 0 once it has passed.
std::uint64_t millis_until(Instant now, Instant next) noexcept;

}  // namespace corvina::app
