/*
 * Drives the performance actor without a window and judges the run from its status; it also
 * supplies the device listings. One run polls until audio and bank are ready, plays a note under
 * the pedal, lets both go, copies the status and shuts down; the other asks for shutdown almost as
 * soon as startup begins. The observe functions gather facts and the report functions turn them
 * into JSON and a verdict, so other services can be passed in without touching the checks.
 */
#include "smoke/runtime_smoke.hpp"

#include <thread>

#include "app/device_listing.hpp"
#include "app/report.hpp"
#include "smoke/runtime_entry.hpp"
#include "input/device_services.hpp"
#include "input/handle.hpp"
#include "input/midi_ports.hpp"
#include "input/output_start.hpp"

namespace corvina::smoke {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t kMiddleC = 60;
constexpr float kSmokeVelocity = 104.0f / 127.0f;

const char* decode_error_text(std::uint8_t kind) {
  static constexpr const char* kNames[] = {"None", "Open", "Probe", "Decode", "MetadataMismatch", "Packet", "Truncated"};
  return kind < 7 ? kNames[kind] : kNames[0];
}

app::AudioSettings smoke_settings() { return {std::nullopt, std::nullopt, 512}; }

nlohmann::json audio_json(const app::AudioState& audio) {
  if (const auto* ready = audio.ready()) {
    return {{"state", "ready"},
            {"device", ready->device_name},
            {"sampleRateHz", ready->sample_rate},
            {"channels", ready->channels},
            {"bufferFrames", ready->buffer_frames}};
  }
  if (const auto* failed = audio.failed()) return {{"state", "error"}, {"error", failed->message}};
  return {{"state", "connecting"}};
}

// The key must lie in the view's range, 21 to 108: 60 reads index 39, while a key below 21 would
// index out of bounds. A key kept only by the pedal counts as pressed too, as state 2 alone means
// idle.
bool key_pressed(const app::PerformanceStatus& status, std::uint8_t key) {
  return status.keybed.keys[key - performance::KeybedView::kLowest].state != 2;
}

bool source_ready(const app::PerformanceStatus& status) {
  return std::holds_alternative<app::BankReady>(status.bank);
}

}  // namespace

// Only stores the two callables; the devices are queried when a listing is asked for, so this has
// to run before that.
void install_device_listers() {
  app::DeviceListers& listers = app::installed_device_listers();
  listers.audio_outputs = []() -> std::expected<std::vector<app::AudioDeviceEntry>, std::string> {
    auto listed = app::AlsaDeviceLister().list_outputs();
    if (!listed) return std::unexpected(listed.error().display());
    std::vector<app::AudioDeviceEntry> out;
    for (const auto& entry : *listed) out.push_back({entry.name, entry.is_default});
    return out;
  };
  listers.midi_inputs = midi_lister(&app::open_sequencer_client);
}

std::function<std::expected<std::vector<app::MidiPortListing>, std::string>()> midi_lister(SequencerOpener open) {
  // The lambda owns the opener, so the lister can outlive this call and be used more than once.
  return [open = std::move(open)]() -> std::expected<std::vector<app::MidiPortListing>, std::string> {
    auto listed = app::midi_ports::list_inputs(open);
    if (!listed) return std::unexpected(listed.error());
    std::vector<app::MidiPortListing> out;
    for (auto& [label, name] : *listed) out.push_back({label, name});
    return out;
  };
}

std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) noexcept {
  // A negative span would become a huge number in the unsigned cast below. Otherwise the division
  // drops the remainder: 1,999,999 ns gives 1.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(elapsed.count()) / 1'000'000u;
}

// A failed or late startup is recorded in startup_error; no note is played then, but the last
// status is still kept and the handle still shut down.
RuntimeObservation observe_runtime(app::ActorServices services, const RuntimeTiming& timing) {
  RuntimeObservation out;
  app::PerformanceHandle handle =
      app::PerformanceHandle::start_for_smoke(smoke_settings(), app::PatchId::StudioGrand, app::MasterGain{}, std::move(services));
  const auto deadline = Clock::now() + timing.startup_limit;
  bool ready = false;
  for (;;) {
    handle.poll_status();
    const app::PerformanceStatus& status = handle.status();
    // Checked before readiness and the deadline, so a device failure ends the wait at once with
    // its own message instead of a timeout.
    if (const auto* failed = status.audio.failed()) {
      out.startup_error = failed->message;
      break;
    }
    if (status.audio.ready() && source_ready(status)) {
      ready = true;
      break;
    }
    if (Clock::now() >= deadline) {
      out.startup_error = "runtime startup timed out after 20 seconds";
      break;
    }
    std::this_thread::sleep_for(timing.poll_interval);
  }
  if (ready) {
    const auto note = app::CommandSource::named("runtime-smoke-note");
    const auto pedal = app::CommandSource::named("runtime-smoke-pedal");
    handle.send(app::PerformanceCommand::note_on(kMiddleC, kSmokeVelocity, note));
    handle.send(app::PerformanceCommand::sustain(true, pedal));
    const auto begun = Clock::now();
    while (Clock::now() - begun < timing.observation) {
      handle.poll_status();
      // One sighting is enough and is kept. The loop still runs its full time, so the stream
      // figures cover a note of some length.
      if (key_pressed(handle.status(), kMiddleC)) out.observed_pressed_note = true;
      std::this_thread::sleep_for(timing.poll_interval);
    }
    // The key goes up while the pedal is still down, so from here the pedal alone can keep the
    // note. The pause after the pedal rises gives it time to end before the last poll, as
    // runtime_healthy wants no active key.
    handle.send(app::PerformanceCommand::note_off(kMiddleC, note));
    std::this_thread::sleep_for(timing.after_note_off);
    handle.send(app::PerformanceCommand::sustain(false, pedal));
    std::this_thread::sleep_for(timing.after_pedal_up);
    handle.poll_status();
  }
  // Taken before shutdown, so the verdict rests on the running audio state and not on what the
  // actor reports while it stops.
  out.final_status = handle.status();
  const auto before = Clock::now();
  out.acknowledged = handle.shutdown(timing.shutdown_limit);
  out.shutdown_millis = whole_millis(Clock::now() - before);
  return out;
}

// startup_error is not tested here: a failed start plays no note, so observed_pressed_note stays
// false and the result is unhealthy anyway. A single dropped command or underrun frame is also
// enough to fail.
bool runtime_healthy(const RuntimeObservation& o) {
  const app::PerformanceStatus& s = o.final_status;
  const app::PerformanceFigures& f = s.figures;
  return s.audio.ready() && source_ready(s) && o.observed_pressed_note && f.blocks_rendered != 0 &&
         f.stream_worker_packets != 0 && f.stream_underrun_frames == 0 && f.stream_decode_errors == 0 &&
         f.stream_callback_decodes == 0 && f.overrun_blocks == 0 && f.skipped_note_ons == 0 &&
         f.ui_events_dropped == 0 && f.midi_packets_dropped == 0 && f.engine_commands_dropped == 0 &&
         s.keybed.active_key_count() == 0 && o.acknowledged;
}

nlohmann::json runtime_smoke_report(const RuntimeObservation& o) {
  const app::PerformanceStatus& s = o.final_status;
  const app::PerformanceFigures& f = s.figures;
  nlohmann::json diagnostics = {
      {"blocksRendered", f.blocks_rendered},
      {"overrunBlocks", f.overrun_blocks},
      {"skippedNoteOns", f.skipped_note_ons},
      {"uiEventsDropped", f.ui_events_dropped},
      {"midiPacketsDropped", f.midi_packets_dropped},
      {"engineCommandsDropped", f.engine_commands_dropped},
      {"streamWorkerPackets", f.stream_worker_packets},
      {"streamUnderrunFrames", f.stream_underrun_frames},
      {"streamDecodeErrors", f.stream_decode_errors},
      {"streamCallbackDecodes", f.stream_callback_decodes},
      {"streamLastError", decode_error_text(f.stream_last_error)},
  };
  return {{"schema", "corvina.runtime-smoke.v1"},
          {"healthy", runtime_healthy(o)},
          {"startupError", o.startup_error ? nlohmann::json(*o.startup_error) : nlohmann::json(nullptr)},
          {"audio", audio_json(s.audio)},
          {"sourceReady", source_ready(s)},
          {"observedPressedNote", o.observed_pressed_note},
          {"performanceNotesAfterRelease", s.keybed.active_key_count()},
          {"diagnostics", diagnostics},
          {"shutdown", {{"acknowledged", o.acknowledged}, {"elapsedMillis", o.shutdown_millis}}}};
}

CancelObservation observe_startup_cancel(app::ActorServices services) {
  const auto t0 = Clock::now();
  app::PerformanceHandle handle =
      app::PerformanceHandle::start_for_smoke(smoke_settings(), app::PatchId::StudioGrand, app::MasterGain{}, std::move(services));
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  CancelObservation out;
  out.acknowledged = handle.shutdown(std::chrono::seconds(1));
  out.elapsed_millis = whole_millis(Clock::now() - t0);
  return out;
}

nlohmann::json startup_cancel_report(const CancelObservation& o) {
  return {{"schema", "corvina.startup-cancel-smoke.v1"},
          {"healthy", o.acknowledged && o.elapsed_millis < 1000},
          {"acknowledged", o.acknowledged},
          {"elapsedMillis", o.elapsed_millis}};
}

bool run_smoke_runtime() {
  const RuntimeObservation observation = observe_runtime(app::performance_services());
  app::print_report(runtime_smoke_report(observation), "runtime smoke report is serializable");
  return runtime_healthy(observation);
}

bool run_smoke_startup_cancel() {
  const CancelObservation observation = observe_startup_cancel(app::performance_services());
  const nlohmann::json report = startup_cancel_report(observation);
  app::print_report(report, "startup cancellation report is serializable");
  // Read back from the report so that the result and the printed verdict can't differ.
  return report["healthy"].get<bool>();
}

}  // namespace corvina::smoke
