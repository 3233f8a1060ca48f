/*
 * Gathers device listings or a bank discovery outcome into a report, prints it and hands back
 * whether all went well. The device mode calls the listers held in one process-wide object, so a
 * layer has to put its function there before list_devices runs. Building a report is kept apart
 * from printing it, and an error becomes part of the report instead of ending the mode.
 */
#include "app/diagnostics.hpp"

namespace corvina::app {

DeviceListers& installed_device_listers() {
  // Built on the first call and shared by reference afterwards, so assigning a member replaces
  // that lister for later calls.
  static DeviceListers listers{
      [] {
        return std::expected<std::vector<AudioDeviceEntry>, std::string>(std::unexpected(std::string(
            "audio device error: could not enumerate output devices: the ALSA output layer is not part of this build")));
      },
      [] {
        return std::expected<std::vector<MidiPortListing>, std::string>(std::unexpected(
            std::string("could not enumerate MIDI devices: the ALSA sequencer layer is not part of this build")));
      }};
  return listers;
}

// Both listers must hold a function, since calling an empty std::function throws.
DiagnosticReport device_list_report(const DeviceListers& listers, bool& ok) {
  // Both listings run even when the first fails.
  auto audio = listers.audio_outputs();
  auto midi = listers.midi_inputs();
  DiagnosticReport audio_json;
  if (audio) {
    // Made as an array at once, so no outputs gives an empty list with ok true.
    DiagnosticReport devices = DiagnosticReport::array();
    for (const auto& d : *audio) devices.push_back({{"name", d.name}, {"default", d.is_default}});
    audio_json = {{"ok", true}, {"devices", devices}};
  } else {
    audio_json = {{"ok", false}, {"error", audio.error()}};
  }
  DiagnosticReport midi_json;
  if (midi) {
    DiagnosticReport devices = DiagnosticReport::array();
    for (const auto& p : *midi) devices.push_back({{"id", p.id}, {"name", p.name}});
    midi_json = {{"ok", true}, {"devices", devices}};
  } else {
    midi_json = {{"ok", false}, {"error", midi.error()}};
  }
  // One failed half makes the flag false, yet the other half's devices stay in the report.
  ok = audio.has_value() && midi.has_value();
  return {{"schema", "corvina.device-list.v1"}, {"audio", audio_json}, {"midi", midi_json}};
}

bool list_devices() {
  bool ok = false;
  const DiagnosticReport report = device_list_report(installed_device_listers(), ok);
  print_report(report, "device report is serializable");
  return ok;
}

DiagnosticReport verification_report(const BankOutcome& outcome) {
  return {{"schema", "corvina.resource-verification.v1"},
          {"ready", outcome.is_ready_streamed()},
          {"label", outcome.label},
          {"status", status_json(outcome.status)},
          {"bank", bank_json(outcome.bank)}};
}

bool verify_resources() {
  const BankOutcome outcome = run_discovery_for_mode("corvina resource verification: ");
  const DiagnosticReport report = verification_report(outcome);
  print_report(report, "verification report is serializable");
  return outcome.is_ready_streamed();
}

}  // namespace corvina::app
